/*
 * Supplies the shared test harness for the image-DSP tests. register_host_functions hands the
 * library its math, memory and sprintf functions and the RecordingIoctl hook. IkFixture::bring_up
 * resets the recorder, registers those functions, builds an arch description over the fixture's
 * own pipe vector and asks init_arch_in_region for a SimRegion sized by the library. TearDown
 * deinitializes the architecture before it frees that region. StdoutCapture swaps descriptor 1 for
 * a temporary file until text() restores it, and the Field helpers read, write and list boundary
 * values for expect_field_edges.
 */
#include "ik_test_support.h"

#include "qvd_ioctl.h"
#include "simsoc_lowmem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace iktest
{

SimRegion::SimRegion(uint32_t size) : size_(size)
{
	// The size comes from the library's own query. On failure the whole run aborts rather than
	// letting a test go on with no base.
	void *p = simsoc_mmap_low(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	if (p == MAP_FAILED)
		abort();
	base_ = (uint8_t *)p;
	/* The mapping lies in the first 2 GiB; the DSP's view lies
	 * above it and never overlaps. */
	phys_ = 0xA0000000u;
}

SimRegion::~SimRegion()
{
	// Unmaps with the stored size. Copying is deleted in the header, so each mapping is unmapped
	// once.
	munmap(base_, size_);
}

StdoutCapture::StdoutCapture()
{
	// Flushes first, so text buffered before the capture goes to the real stdout and not into the
	// file.
	fflush(stdout);
	file_ = tmpfile();
	// Keeps a duplicate of the original descriptor so text() can put it back.
	saved_ = dup(1);
	dup2(fileno(file_), 1);
}

std::string StdoutCapture::text()
{
	// A second call, including the one from the destructor, returns the cached text and leaves the
	// descriptors alone.
	if (done_)
		return text_;
	// Flushes before restoring, so output still in the stdio buffer lands in the temporary file
	// and not on the terminal.
	fflush(stdout);
	dup2(saved_, 1);
	close(saved_);
	done_ = true;
	// Reads from the start, since the redirected writes left the file position at its end.
	rewind(file_);
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), file_)) > 0)
		text_.append(buf, n);
	fclose(file_);
	return text_;
}

StdoutCapture::~StdoutCapture()
{
	// Ends the capture if text() was never called, so descriptor 1 is restored when the object
	// leaves scope.
	text();
}

std::vector<IoctlCall> RecordingIoctl::calls;
int RecordingIoctl::result = 0;
std::vector<int> RecordingIoctl::answers;
size_t RecordingIoctl::payload_size = 0;
std::function<void(unsigned long, void *)> RecordingIoctl::reply;
std::function<std::vector<uint8_t>(unsigned long, const void *)> RecordingIoctl::snapshot;

// Copies payload_size bytes of the argument when both are set, so a test can inspect what was
// passed even after the buffer changes. snapshot runs before reply, so it sees the argument as
// sent.
int RecordingIoctl::hook(int fd, unsigned long request, void *arg)
{
	IoctlCall c{fd, request, {}, {}};
	if (arg && payload_size)
		c.payload.assign((uint8_t *)arg, (uint8_t *)arg + payload_size);
	if (snapshot)
		c.snapshot = snapshot(request, arg);
	// The index is taken before the push, so answers[0] answers the first call after reset. For
	// example, answers {0, -1} makes the second call fail, and every later call returns result.
	size_t i = calls.size();
	calls.push_back(c);
	if (reply)
		reply(request, arg);
	return i < answers.size() ? answers[i] : result;
}

// Returns every static to its default. The statics outlive single tests, so bring_up calls this
// before each bring-up.
void RecordingIoctl::reset()
{
	calls.clear();
	result = 0;
	answers.clear();
	payload_size = 0;
	reply = nullptr;
	snapshot = nullptr;
}

// These wrappers give the library plain pointers with fixed double signatures. The std functions
// are overloaded, so their addresses cannot be taken directly without a cast.
static double do_exp(double v)
{
	return std::exp(v);
}
static double do_sqrt(double v)
{
	return std::sqrt(v);
}
static double do_pow(double a, double b)
{
	return std::pow(a, b);
}
static double do_round(double v)
{
	return std::round(v);
}

void register_host_functions()
{
	// The tables are static so the addresses handed over stay valid after this function returns.
	static const img_dsp_math_functions math = {do_exp, do_sqrt, do_pow, do_round};
	static const img_dsp_mem_functions mem = {malloc, free, memset, memcpy, memcmp};
	vors_img_dsp_register_math_functions(&math);
	vors_img_dsp_register_mem_functions(&mem);
	vors_img_dsp_register_ioctl(RecordingIoctl::hook);
	vors_img_dsp_register_sprintf(sprintf);
}

// Stores pointers into pipes, so the vector must outlive the returned description and must not
// reallocate while it is in use.
img_dsp_arch_info make_arch(std::vector<img_dsp_pipe_info> &pipes, uint32_t buf_num, uint8_t init_mode)
{
	img_dsp_arch_info a{};
	a.InitMode = init_mode;
	a.BufNum = buf_num;
	a.PipeNum = (uint32_t)pipes.size();
	for (size_t i = 0; i < pipes.size() && i < IMG_DSP_MAX_PIPES; i++)
		a.Pipes[i] = &pipes[i];
	return a;
}

void IkFixture::bring_up_built_video()
{
	// ASSERT failures below return only from this helper, so a caller that must stop has to check
	// HasFatalFailure itself.
	bring_up({{0, 1, 1, 1, 0}}, 1, 0);
	img_dsp_ctx_id cid{0, 0, {}};
	ASSERT_EQ(vors_img_dsp_init_ctx(0, &cid, &cid), 0);
	img_dsp_cfg_id id{0, 0, {}};
	ASSERT_EQ(vors_img_dsp_init_cfg(&id, DSP_IMG_CORE_ALGO_MODE_LISO), 0);
	img_dsp_size_info si{};
	si.width_in = si.main_out_width = 1920;
	si.height_in = si.main_out_height = 1080;
	img_dsp_mode m = mode(0, 0);
	ASSERT_EQ(vors_img_dsp_set_size_info(&m, &si), 0);
	// Clears the calls made during setup, so a test sees only the requests it triggers. Each call
	// then keeps a whole qvd_multi_chan_cfg payload.
	RecordingIoctl::reset();
	RecordingIoctl::payload_size = sizeof(qvd_multi_chan_cfg);
}

void IkFixture::bring_up(std::vector<img_dsp_pipe_info> pipes, uint32_t buf_num, uint8_t init_mode)
{
	RecordingIoctl::reset();
	register_host_functions();
	// Kept in a member because arch_ holds pointers into this vector for the fixture's lifetime.
	pipes_ = std::move(pipes);
	arch_ = make_arch(pipes_, buf_num, init_mode);
	region_ = init_arch_in_region(arch_);
	// On failure region_ stays null, and TearDown still deinitializes and deletes a null pointer
	// harmlessly.
	ASSERT_NE(region_, nullptr);
}

SimRegion *init_arch_in_region(img_dsp_arch_info &arch)
{
	// A size of zero or less means the library refused the description, so no region is mapped.
	int32_t size = vors_img_dsp_query_arch_mem_size(&arch);
	if (size <= 0)
		return nullptr;
	SimRegion *region = new SimRegion((uint32_t)size);
	arch.MemAddr = region->user_addr();
	arch.MemSize = region->size();
	// Gives the library both the user base and the fake physical base before init, so init lays
	// out its data in this region.
	vors_img_dsp_set_mem_addr(region->user_addr(), region->phys_addr(), region->size());
	// On refusal the region is freed here, so the caller owns a region only on success.
	if (vors_img_dsp_init_arch(&arch) != 0) {
		delete region;
		return nullptr;
	}
	return region;
}

void IkFixture::TearDown()
{
	// Deinit comes before delete, so the library is finished with the region before it is
	// unmapped.
	vors_img_dsp_deinit_arch();
	delete region_;
	region_ = nullptr;
}

img_dsp_mode IkFixture::mode(uint32_t pipe, uint8_t ctx, uint8_t cfg, uint32_t algo) const
{
	img_dsp_mode m{};
	m.Pipe = pipe;
	m.AlgoMode = algo;
	m.ContextId = ctx;
	// Every mode made here runs outside any batch.
	m.BatchId = IMG_DSP_BATCH_NONE;
	m.ConfigId = cfg;
	return m;
}

} // namespace iktest

namespace iktest
{
// Each occurrence of head must be followed by at least one digit, one space, then tail. For
// example, head "f() " matches "f() 42 tail" but not "f() tail". pos++ retries from the next
// character, so a later occurrence can still match.
bool has_msg(const std::string &text, const std::string &head, const std::string &tail)
{
	size_t pos = 0;
	while ((pos = text.find(head, pos)) != std::string::npos) {
		size_t p = pos + head.size();
		size_t digits = p;
		while (digits < text.size() && isdigit((unsigned char)text[digits]))
			digits++;
		if (digits > p && text.compare(digits, 1, " ") == 0 &&
		    text.compare(digits + 1, tail.size(), tail) == 0)
			return true;
		pos++;
	}
	return false;
}

/* The largest value a field holds. */
static uint64_t field_max(const Field &f)
{
	// Width is in bytes. A 2-byte field gives 16 bits, so the maximum is 32767 if signed and 65535
	// if unsigned.
	unsigned bits = (unsigned)f.width * 8;
	if (f.is_signed)
		return (1ull << (bits - 1)) - 1;
	// 64 bits is handled apart because shifting 1ull by 64 is undefined.
	return bits == 64 ? ~0ull : (1ull << bits) - 1;
}

std::vector<FieldEdge> upper_edges(std::initializer_list<Field> fields, int64_t hi)
{
	std::vector<FieldEdge> out;
	for (const Field &f : fields) {
		out.push_back({f, 0, 0});
		out.push_back({f, hi, hi});
		// hi + 1 is tried only when the field can hold it. For an unsigned byte with hi 255, the
		// value 256 would wrap to 0, so that edge is dropped.
		if ((uint64_t)hi < field_max(f))
			out.push_back({f, hi + 1, hi});
	}
	return out;
}

void add_edges(std::vector<FieldEdge> &edges, const std::vector<FieldEdge> &more)
{
	edges.insert(edges.end(), more.begin(), more.end());
}

std::vector<FieldEdge> clamp_edges(std::initializer_list<Field> fields, int64_t lo, int64_t hi)
{
	std::vector<FieldEdge> out;
	for (const Field &f : fields) {
		// For a signed field the minimum is -max - 1, for example -128 for one byte. lo - 1 is
		// added only above that, so a bound at the field's floor gets no edge below it.
		int64_t min = f.is_signed ? -(int64_t)field_max(f) - 1 : 0;
		if (lo > min)
			out.push_back({f, lo - 1, lo});
		out.push_back({f, lo, lo});
		out.push_back({f, hi, hi});
		if ((uint64_t)hi < field_max(f))
			out.push_back({f, hi + 1, hi});
	}
	return out;
}

int64_t read_field(const void *block, const Field &f)
{
	uint64_t raw = 0;
	// Copies width bytes into the low end of raw, which gives the field's value on a little-endian
	// host.
	memcpy(&raw, (const uint8_t *)block + f.offset, f.width);
	unsigned bits = (unsigned)f.width * 8;
	// Sign-extends by setting every bit above the field, so a one-byte 0xFF becomes -1. Eight-byte
	// fields need no extension.
	if (f.is_signed && bits < 64 && (raw >> (bits - 1)) & 1)
		raw |= ~0ull << bits;
	return (int64_t)raw;
}

void write_field(void *block, const Field &f, int64_t v)
{
	// Stores the low width bytes of v, truncating it. On a little-endian host this is the right
	// two's-complement value for signed and unsigned fields alike.
	memcpy((uint8_t *)block + f.offset, &v, f.width);
}
} // namespace iktest
