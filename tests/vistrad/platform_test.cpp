/*
 * Checks the platform layer through its public calls. It covers stream-id-to-channel mapping,
 * creation defaults, the per-channel device lists of each kind, refusal of out-of-range channels,
 * removal hooks and destroy order, forwarding from the control engine, record-type checks, Bayer
 * order after flips, and the GPIO sysfs writer. A fixture gives each test a fresh two-channel
 * platform and a log capture whose text is compared exactly. GPIO tests send the platform's open
 * slot into a temporary directory, so sysfs paths become ordinary files the test can read back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/control.h"
#include "core/fpga.h"
#include "log_capture.h"
#include "optics/camblock.h"
#include "optics/focus_zoom.h"
#include "optics/ircut.h"
#include "optics/iris.h"
#include "optics/light_sensor.h"
#include "platform/datacache.h"
#include "platform/platform_vorsalind.h"
#include "platform/quillvane.h"
#include "platform/sensor.h"
#include "platform/serial_link.h"
#include "platform/stabilizer.h"

namespace
{

// Create returns null for a null conf (see SlotsAndDefaults), so conf() hands it the address of
// this struct as a non-null prodconf pointer.
struct prodconf_stub {
	int unused;
} conf_stub;

prodconf *conf()
{
	return reinterpret_cast<prodconf *>(&conf_stub);
}

// Shared record of destroy callbacks in call order. SetUp and the destroy test clear it, because
// tests compare the whole vector.
std::vector<std::string> destroyed;

// The third create argument becomes channel_count, so each test here starts with a fresh
// two-channel platform and an empty log.
class Platform : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		destroyed.clear();
		p = platform_vorsalind_create(nullptr, conf(), 2);
		ASSERT_NE(nullptr, p);
	}
	void TearDown() override
	{
		platform_destroy(p);
	}
	LogCapture log;
	platform *p = nullptr;
};

// The cases pin the channel to the stream id's bits above the low byte: 0x07ff gives 7, 0x0800
// gives 8, and any negative id gives channel 0.
TEST(PlatformChannel, StreamIdsNameChannels)
{
	struct {
		int32_t stream_id;
		int channel;
	} cases[] = {{-1, 0},     {-7, 0},     {0, 0},      {0x0001, 0}, {0x00ff, 0},
	             {0x0100, 1}, {0x0101, 1}, {0x07ff, 7}, {0x0800, 8}};
	for (auto &c : cases)
		EXPECT_EQ(c.channel, platform_stream_channel(c.stream_id)) << c.stream_id;
}

TEST(PlatformCreate, SlotsAndDefaults)
{
	EXPECT_EQ(nullptr, platform_vorsalind_create(nullptr, nullptr, 1));
	platform *p = platform_vorsalind_create(nullptr, conf(), 1);
	ASSERT_NE(nullptr, p);
	EXPECT_NE(nullptr, p->open);
	EXPECT_NE(nullptr, p->poll);
	EXPECT_EQ(nullptr, p->gpio_set);
	EXPECT_EQ(nullptr, p->gpio_get);
	EXPECT_EQ(0, p->ioctl(p, -1, 0, nullptr)); // request 0 makes no system call
	EXPECT_EQ(PLATFORM_OK, p->daynight_switch(p, 1, 0));
	EXPECT_EQ(1, p->channel_count);
	EXPECT_EQ(256u, p->curve.first);
	EXPECT_EQ(513u, p->curve.second);
	EXPECT_EQ(4095u, p->curve.max);
	EXPECT_EQ(1023u, p->curve.count);
	// Entry n of the curve holds n*128, so entry 1022 is 130816, top is 1023*128 = 130944, and
	// unity is 128*128.
	EXPECT_EQ(1022u * 128, p->curve.table[1022]);
	EXPECT_EQ(16384u, p->curve.unity);
	EXPECT_EQ(130944u, p->curve.top);
	EXPECT_EQ(PLATFORM_OK, platform_setup(p));
	// A null platform is rejected with -3, while destroying a null platform below must simply
	// return.
	EXPECT_EQ(-3, platform_setup(nullptr));
	platform_destroy(p);
	platform_destroy(nullptr);
}

// One row per device kind: how to make one, add it, get it, count it and
// whether its add puts the newest first.
struct Kind {
	const char *name;
	std::function<void *()> make;
	std::function<void(platform *, void *, int32_t)> add;
	std::function<void *(platform *, int32_t)> get;
	std::function<void *(platform *, int32_t, int)> nth;
	// Count is left empty for kinds whose tests below only check get, nth and remove_all.
	std::function<int(platform *, int32_t)> count; // null when the kind has none
	std::function<void(platform *, int32_t)> remove_all;
	// Reads the device's platform field; add sets it, and a refused add leaves it null.
	std::function<platform *(void *)> owner;
	// When true, get on a channel returns the most recently added device rather than the first.
	bool prepend;
};

// T is stringized into the row's name, and each call is wrapped in a lambda that passes devices as
// void*. countf is passed through as is, so a nullptr gives an empty std::function that the tests
// check with if (k.count).
#define KIND(T, make_expr, addf, getf, nthf, countf, removef, prepend)                                       \
	Kind                                                                                                 \
	{                                                                                                    \
#T, [] { return (void *)(make_expr); },                                                              \
            [](platform *p, void *d, int32_t s) { addf(p, static_cast<T *>(d), s); },                        \
            [](platform *p, int32_t s) { return (void *)getf(p, s); },                                       \
            [](platform *p, int32_t s, int n) { return (void *)nthf(p, s, n); }, countf,                     \
            [](platform *p, int32_t s) { removef(p, s); },                                                   \
            [](void *d) { return static_cast<T *>(d)->platform; }, prepend       \
	}

// Quillvane and serial_link have no constructor used here, so these helpers return zero-filled
// objects.
quillvane *new_quillvane()
{
	return g_new0(quillvane, 1);
}
serial_link *new_serial_link()
{
	return static_cast<serial_link *>(calloc(1, sizeof(serial_link)));
}

std::vector<Kind> kinds()
{
	// Quillvane has no nth lookup here, so its row builds one that answers index 0 with get and
	// any other index with null.
	return {
	    KIND(sensor, sensor_new(), platform_add_sensor, platform_get_sensor_for_stream,
	         platform_get_nth_sensor, platform_get_sensor_count, platform_remove_all_sensor, false),
	    KIND(ircut, ircut_new(), platform_add_ircut, platform_get_ircut, platform_get_nth_ircut,
	         platform_get_ircut_count, platform_remove_all_ircut, false),
	    KIND(light_sensor, light_sensor_new(), platform_add_light_sensor, platform_get_light_sensor,
	         platform_get_nth_light_sensor, platform_get_light_sensor_count,
	         platform_remove_all_light_sensor, false),
	    KIND(iris, iris_new(), platform_add_iris, platform_get_iris, platform_get_nth_iris,
	         platform_get_iris_count, platform_remove_all_iris, false),
	    KIND(focus_object, focus_new(), platform_add_focus, platform_get_focus, platform_get_nth_focus,
	         nullptr, platform_remove_all_focus, false),
	    KIND(zoom_object, zoom_new(), platform_add_zoom, platform_get_zoom, platform_get_nth_zoom,
	         nullptr, platform_remove_all_zoom, false),
	    KIND(camblock, camblock_new(), platform_add_camblock, platform_get_camblock,
	         platform_get_nth_camblock, nullptr, platform_remove_all_camblock, false),
	    KIND(stabilizer, stabilizer_new(), platform_add_stabilizer, platform_get_stabilizer,
	         platform_get_nth_stabilizer, nullptr, platform_remove_all_stabilizer, false),
	    KIND(datacache, datacache_new(), platform_add_datacache, platform_get_datacache,
	         platform_get_nth_datacache, platform_get_datacache_count, platform_remove_all_datacache,
	         true),
	    KIND(serial_link, new_serial_link(), platform_add_serial_link, platform_get_serial_link,
	         platform_get_nth_serial_link, nullptr, platform_remove_all_serial_link, true),
	    KIND(
	        quillvane, new_quillvane(), platform_add_quillvane, platform_get_quillvane,
	        [](platform *p, int32_t s, int n) { return n == 0 ? platform_get_quillvane(p, s) : nullptr; },
	        nullptr, platform_remove_all_quillvane, true),
	};
}

// Two devices go on channel 0 (0x0001 and -1 both map there) and one on channel 1. With prepend
// false, get returns first and nth 1 returns second; with prepend true the two swap. Index 2 and
// channel 2 (0x0200) are empty, and 0x01ff counts channel 1's single device.
TEST_F(Platform, AddCountGetAndRemoveEveryKind)
{
	for (const Kind &k : kinds()) {
		SCOPED_TRACE(k.name);
		void *first = k.make();
		void *second = k.make();
		void *other = k.make();
		k.add(p, first, 0x0001); // channel 0
		k.add(p, second, -1);    // channel 0 too
		k.add(p, other, 0x0100); // channel 1
		EXPECT_EQ(p, k.owner(first));
		EXPECT_EQ(k.prepend ? second : first, k.get(p, 0));
		// The quillvane row's nth returns null for any index but 0, so the second device can't be
		// checked by index.
		if (k.name != std::string("quillvane")) {
			EXPECT_EQ(k.prepend ? first : second, k.nth(p, 0, 1));
		}
		EXPECT_EQ(nullptr, k.nth(p, 0, 2));
		EXPECT_EQ(other, k.get(p, 0x0100));
		EXPECT_EQ(nullptr, k.get(p, 0x0200));
		if (k.count) {
			EXPECT_EQ(2, k.count(p, 0));
			EXPECT_EQ(1, k.count(p, 0x01ff));
		}
		// Clearing channel 0 must leave channel 1's device in place, as checked two lines below.
		k.remove_all(p, 0);
		EXPECT_EQ(nullptr, k.get(p, 0));
		if (k.count) {
			EXPECT_EQ(0, k.count(p, 0));
		}
		EXPECT_EQ(other, k.get(p, 0x0100));
		k.remove_all(p, 0x0100);
		EXPECT_EQ(nullptr, k.get(p, 0x0100));
	}
}

// Stream 0x0800 is channel 8. The add must log the channel, store nothing and leave the owner
// null. The loop then checks the lowest stream id of each channel, c << 8, to see that none of
// them took the device.
TEST_F(Platform, ChannelsOfEightOrMoreAreRefused)
{
	for (const Kind &k : kinds()) {
		SCOPED_TRACE(k.name);
		void *dev = k.make();
		log.clear();
		k.add(p, dev, 0x0800);
		EXPECT_NE(std::string::npos, log.text().find("channel 8")) << log.text();
		EXPECT_EQ(nullptr, k.get(p, 0x0800));
		EXPECT_EQ(nullptr, k.owner(dev));
		for (int c = 0; c < PLATFORM_CHANNELS; c++)
			EXPECT_EQ(nullptr, k.get(p, c << 8));
		// The same device is then added on channel 7 and taken back out by remove_all.
		k.add(p, dev, 0x0700);
		k.remove_all(p, 0x0700);
	}
	// Lookups on a null platform give null and a count of 0.
	EXPECT_EQ(nullptr, platform_get_sensor_for_stream(nullptr, 0));
	EXPECT_EQ(0, platform_get_sensor_count(nullptr, 0));
}

// Both null adds log a failure and store nothing. Only the iris add returns a code, -3.
TEST_F(Platform, NullIrisAndIrcutWarn)
{
	EXPECT_EQ(-3, platform_add_iris(p, nullptr, 0));
	platform_add_ircut(p, nullptr, 0);
	EXPECT_EQ("Failed to add iris to platform.\nFailed to add ircut to platform.\n", log.text());
	EXPECT_EQ(0, platform_get_iris_count(p, 0));
	EXPECT_EQ(0, platform_get_ircut_count(p, 0));
	iris *i = iris_new();
	EXPECT_EQ(-4, platform_add_iris(p, i, 0)); // the SoC registers nothing, but the list holds it
	EXPECT_EQ(i, platform_get_iris(p, 0));
}

int iris_removals;

void count_iris_removal(platform *, iris *)
{
	iris_removals++;
}

void note_serial_destroy(serial_link *, int32_t stream_id)
{
	destroyed.push_back("serial_link:" + std::to_string(stream_id));
}

// Two irises are removed but the hook runs once; the only difference between them is device set to
// 3 on open.
TEST_F(Platform, RemovalHooksAndDestroyArguments)
{
	iris_removals = 0;
	p->iris_remove_hook = count_iris_removal;
	iris *closed = iris_new();
	iris *open = iris_new();
	open->device = 3;
	platform_add_iris(p, closed, 0);
	platform_add_iris(p, open, 0);
	platform_remove_all_iris(p, 0);
	EXPECT_EQ(1, iris_removals);

	serial_link *link = new_serial_link();
	link->destroy = note_serial_destroy;
	platform_add_serial_link(p, link, 0x0101);
	platform_remove_all_serial_link(p, 0x0101);
	// The destroy callback receives the stream id given to add: 0x0101 is 257.
	EXPECT_EQ((std::vector<std::string>{"serial_link:257"}), destroyed);
}

// The ircut and light_sensor callbacks record their kind and free the object with g_free. The
// camblock and quillvane ones only record.
void note_ircut(ircut *i)
{
	destroyed.push_back("ircut");
	g_free(i);
}
void note_camblock(camblock *)
{
	destroyed.push_back("camblock");
}
void note_quillvane(quillvane *)
{
	destroyed.push_back("quillvane");
}
void note_light(light_sensor *l)
{
	destroyed.push_back("light_sensor");
	g_free(l);
}

// Devices are added as quillvane, camblock, light_sensor, ircut, but destroy reports channel 0
// before channel 1. Within each channel it follows a fixed kind order, not the add order. The
// sensor and fpga have no recording callback.
TEST(PlatformDestroy, RemovesTheChannelDeviceListsInOrder)
{
	destroyed.clear();
	platform *p = platform_vorsalind_create(nullptr, conf(), 2);
	quillvane *q = new_quillvane();
	q->destroy = note_quillvane;
	camblock *b = camblock_new();
	b->destroy = note_camblock;
	light_sensor *l = light_sensor_new();
	l->destroy = note_light;
	ircut *i = ircut_new();
	i->destroy = note_ircut;
	platform_add_quillvane(p, q, 0x100);
	platform_add_camblock(p, b, 0);
	platform_add_light_sensor(p, l, 0);
	platform_add_ircut(p, i, 0x100);
	platform_add_sensor(p, sensor_new(), 0);
	platform_add_fpga(p, fpga_generic_create());
	platform_destroy(p);
	EXPECT_EQ((std::vector<std::string>{"camblock", "light_sensor", "ircut", "quillvane"}), destroyed);
}

// The fpga list has no stream id: b's owner is set, and get returns a, the first one added.
TEST_F(Platform, FpgaListIsPlatformWide)
{
	fpga *a = fpga_generic_create();
	fpga *b = fpga_generic_create();
	platform_add_fpga(p, a);
	platform_add_fpga(p, b);
	EXPECT_EQ(p, b->platform);
	EXPECT_EQ(a, platform_get_fpga(p));
	platform_remove_all_fpga(p);
	EXPECT_EQ(nullptr, platform_get_fpga(p));
}

// Calls through the control engine must land in the platform's lists. Control_add_quillvane takes
// its channel from q->stream_id, and a sensor added at 0x0100 is found at 0x0101 because both are
// channel 1.
TEST_F(Platform, EngineForwardsRegistrations)
{
	control *engine = control_new(p);
	quillvane *q = new_quillvane();
	q->stream_id = 0x0100;
	control_add_quillvane(engine, q);
	EXPECT_EQ(q, platform_get_quillvane(p, 0x0100));
	sensor *s = sensor_new();
	control_add_sensor(engine, s, 0x0100);
	EXPECT_EQ(s, platform_get_sensor_for_stream(p, 0x0101));
	control_remove_all_sensors(engine, 0x0100);
	EXPECT_EQ(nullptr, platform_get_sensor_for_stream(p, 0x0100));
	EXPECT_EQ(-4, control_add_iris(engine, iris_new(), 0));
	control_add_datacache(engine, datacache_new(), 0);
	control_add_datacache(engine, datacache_new(), 0);
	EXPECT_EQ(2, platform_get_datacache_count(p, 0));
	platform_remove_all_datacache(p, 0);
	control_add_fpga(engine, fpga_generic_create());
	EXPECT_NE(nullptr, platform_get_fpga(p));
	int marker = 0;
	// The marker is not a real input_source. After sources_changed is checked, the list is freed
	// and nulled by hand before the engine stops.
	EXPECT_EQ(PLATFORM_OK, control_add_input_source(engine, reinterpret_cast<input_source *>(&marker)));
	EXPECT_EQ(1, p->sources_changed);
	g_list_free(p->input_sources);
	p->input_sources = nullptr;
	control_stop(engine);
	control_free(engine);
}

// Types 42 and 4 are accepted, 2 returns -1, and 153 and 0 return -3. The platform argument is
// null throughout.
TEST(PlatformActivation, AcceptsTheStatisticsRecord)
{
	struct {
		uint32_t type;
		int result;
	} cases[] = {{42, PLATFORM_OK}, {4, PLATFORM_OK}, {2, -1}, {153, -3}, {0, -3}};
	for (auto &c : cases)
		EXPECT_EQ(c.result, platform_activate_input_stream_id(nullptr, c.type, -1, 1, nullptr))
		    << c.type;
}

// With no flips every order stays put. The first flag alone moves 0 to 1, the second alone moves 0
// to 2, and both together move 1 to 2.
TEST(PlatformBayer, OrderAfterFlip)
{
	EXPECT_EQ(2, bayer_order_after_flip(1, 1, 1));
	for (int order = 0; order < 4; order++)
		EXPECT_EQ(order, bayer_order_after_flip(order, 0, 0));
	EXPECT_EQ(1, bayer_order_after_flip(0, 1, 0));
	EXPECT_EQ(2, bayer_order_after_flip(0, 0, 1));
}

// GPIO: the platform's open slot is pointed at a temporary tree so the
// sysfs paths land in files the test can read.
std::string gpio_root;

// Prefixes every path the platform opens with the temporary root, so absolute sysfs paths resolve
// inside it.
int rooted_open(platform *, const char *path, int flags)
{
	return open((gpio_root + path).c_str(), flags);
}

class Gpio : public Platform
{
      protected:
	void SetUp() override
	{
		Platform::SetUp();
		// mkdtemp fills in the template in this stack buffer; the result is copied into gpio_root
		// before the buffer goes out of scope.
		char dir[] = "/tmp/gpio_XXXXXX";
		gpio_root = mkdtemp(dir);
		p->open = rooted_open;
		// Pin A exists only under /sys/class/gpio, pin B only under the gpiomap tree, and pin C
		// nowhere, which drives the fallback cases.
		mkdirs("/sys/class/gpio/gpioA");
		touch("/sys/class/gpio/gpioA/value");
		touch("/sys/class/gpio/gpioA/direction");
		mkdirs("/sys/devices/virtual/gpiomap/B");
		touch("/sys/devices/virtual/gpiomap/B/value");
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf " + gpio_root;
		EXPECT_EQ(0, system(cmd.c_str()));
		Platform::TearDown();
	}
	void mkdirs(const std::string &path)
	{
		std::string cmd = "mkdir -p " + gpio_root + path;
		ASSERT_EQ(0, system(cmd.c_str()));
	}
	void touch(const std::string &path)
	{
		close(open((gpio_root + path).c_str(), O_CREAT | O_WRONLY, 0644));
	}
	std::string read(const std::string &path)
	{
		// At most 15 bytes are read into the zeroed 16-byte buffer, so the result is always
		// NUL-terminated.
		char buf[16] = {};
		int fd = open((gpio_root + path).c_str(), O_RDONLY);
		EXPECT_GE(::read(fd, buf, sizeof(buf) - 1), 0);
		close(fd);
		return buf;
	}
};

// Set on A writes the class path, and write_sysfs on B falls back to the gpiomap path. Direction 1
// writes "out" and 0 writes "in"; only the first two characters of "in" are compared.
TEST_F(Gpio, SysfsWriterAndFallbacks)
{
	EXPECT_EQ(PLATFORM_OK, platform_gpio_set(p, "A", 1));
	EXPECT_EQ("1", read("/sys/class/gpio/gpioA/value"));
	EXPECT_EQ(PLATFORM_OK, platform_gpio_write_sysfs(p, "B", 0));
	EXPECT_EQ("0", read("/sys/devices/virtual/gpiomap/B/value"));
	EXPECT_EQ(PLATFORM_OK, platform_gpio_set_direction(p, "A", 1));
	EXPECT_EQ("out", read("/sys/class/gpio/gpioA/direction"));
	EXPECT_EQ(PLATFORM_OK, platform_gpio_set_direction(p, "A", 0));
	EXPECT_EQ("in", read("/sys/class/gpio/gpioA/direction").substr(0, 2));

	log.clear();
	// Values -1 and 2 are refused by both the writer and the direction setter with the same
	// message.
	for (int value : {-1, 2}) {
		log.clear();
		EXPECT_EQ(-3, platform_gpio_write_sysfs(p, "A", value)) << value;
		EXPECT_EQ(-3, platform_gpio_set_direction(p, "A", value)) << value;
		EXPECT_EQ("Invalid pin direction.\nInvalid pin direction.\n", log.text()) << value;
	}
	log.clear();
	// C exists under neither tree, so the call returns -4 and logs the gpiomap path it tried.
	EXPECT_EQ(-4, platform_gpio_set(p, "C", 1));
	EXPECT_EQ("Can not open /sys/devices/virtual/gpiomap/C/value.\n", log.text());

	// A name that would leave the pin's directory is refused before any
	// path is opened.
	for (const char *pin : {"../gpioA", "A/../A", "..", "x/y", ""}) {
		SCOPED_TRACE(pin);
		log.clear();
		EXPECT_EQ(-3, platform_gpio_set(p, pin, 1));
		EXPECT_EQ(-3, platform_gpio_set_direction(p, pin, 1));
		EXPECT_EQ("Invalid GPIO pin name '" + std::string(pin) + "'.\nInvalid GPIO pin name '" + pin +
		              "'.\n",
		          log.text());
	}
	// None of the refused names changed pin A's direction, which is still "in".
	EXPECT_EQ("in", read("/sys/class/gpio/gpioA/direction").substr(0, 2));

	// 77 is a sentinel, so the check below shows the reader did not write to value.
	int value = 77;
	EXPECT_EQ(PLATFORM_OK, platform_gpio_get(p, "A", &value));
	EXPECT_EQ(77, value); // the SoC reader leaves the value unset
}

// A pin's path holds at most 99 characters: the longest name is written,
// one character more is cut and so names no pin's file.
TEST_F(Gpio, PathEdges)
{
	// The class path is 20 characters of prefix, the pin and 6 of "/value". A 73-character pin
	// gives 99 and is written; 74 gives 100 and is cut, so nothing lands in the pin's file. The
	// fallback path, 29 + 74 + 6 = 109 characters, is cut to 99 in the log.
	const std::string prefix = "/sys/class/gpio/gpio";
	const struct {
		size_t pin_length; // makes the value path this plus 26 characters long
		int result;
	} cases[] = {{73, PLATFORM_OK}, {74, -4}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pin_length);
		std::string pin(c.pin_length, 'p');
		mkdirs(prefix + pin);
		touch(prefix + pin + "/value");
		log.clear();
		EXPECT_EQ(c.result, platform_gpio_write_sysfs(p, pin.c_str(), 1));
		EXPECT_EQ(c.result == PLATFORM_OK ? "1" : "", read(prefix + pin + "/value"));
		std::string fallback = ("/sys/devices/virtual/gpiomap/" + pin + "/value").substr(0, 99);
		EXPECT_EQ(c.result == PLATFORM_OK ? "" : "Can not open " + fallback + ".\n", log.text());
	}
}

// Records the value handed to the gpio_set slot; the slot returns 5 so the test can tell its
// result apart from PLATFORM_OK.
int slot_value = -1;

int gpio_slot(platform *, const char *, int value)
{
	slot_value = value;
	return 5;
}

// With the slot set, its return code comes straight back, and the sysfs value file stays empty.
TEST_F(Gpio, SlotTakesPrecedence)
{
	p->gpio_set = gpio_slot;
	EXPECT_EQ(5, platform_gpio_set(p, "A", 1));
	EXPECT_EQ(1, slot_value);
	EXPECT_EQ("", read("/sys/class/gpio/gpioA/value"));
}

} // namespace
