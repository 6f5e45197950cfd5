/*
 * onsemi AR0521 image sensor on MIPI CSI-2, as a video-input device of the
 * SoC's video-input framework.
 *
 * Every gain change raises an analog setting (0x3180) that must fall back
 * shortly after; a timer wakes a per-device thread ("FDOC") to do that from
 * process context, since the register write sleeps on I2C.
 */
#include <linux/delay.h>
#include <linux/i2c.h>
#include <linux/init.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/version.h>
#include <linux/wait.h>

#include <vorsalind_priv.h>
#include <vorsalind_vin.h>

/* One step of a register sequence: a 16-bit register address and the 16-bit value that
   ar0521_write_seq sends to it. */
struct ar0521_reg {
	u16 reg;
	u16 val;
};

/* Highest accepted AGC index, inclusive, for ar0521_gain_table lookups. It matches the dB range
   set at probe: 42 dB divided by a 0.09375 dB step gives 448 steps. */
#define AR0521_AGC_INDEX_MAX 448

#include "ar0521_tables.h"

/* Read as 4-bit fields, one per probe in order. ar0521_probe_device takes field
   ar0521_probe_count, so 0x21 gives controller 1 to the first sensor and 2 to the second. Any
   value above 15 also switches the driver to device-tree matching and address override. */
static int vinc_id;
module_param(vinc_id, int, 0644);
MODULE_PARM_DESC(vinc_id, "indicate which vin controller is bind to");

/* Address forced onto the client in device-tree mode, or passed to vorpriv_i2c_update_addr
   otherwise. */
static int addr = 0x36;
module_param(addr, int, 0644);
MODULE_PARM_DESC(addr, "device address");

/* Bus handed to vorpriv_i2c_update_addr when vinc_id is below 16. */
static int bus_id;
module_param(bus_id, int, 0644);
MODULE_PARM_DESC(bus_id, "device bus id");

/* Rate-limited, so a sensor that stops answering cannot flood the log from the per-frame paths. */
#define ar0521_err(fmt, ...)                                                                                 \
	printk_ratelimited(KERN_ERR "#qvd_error# %s(%d): VIN: " fmt "\n", __func__, __LINE__, ##__VA_ARGS__)
#define ar0521_warn(fmt, ...)                                                                                \
	printk_ratelimited(KERN_WARNING "#qvd_warn# %s(%d): VIN: " fmt "\n", __func__, __LINE__,             \
	                   ##__VA_ARGS__)

#define AR0521_NAME "ar0521"
#define AR0521_BOARD_NAME "vorvin" /* the board's predeclared device */
#define AR0521_SENSOR_ID 11
/* Size asked of the framework for private data; BUILD_BUG_ON in probe keeps struct ar0521_priv
   within it. */
#define AR0521_PRIV_SIZE 176
/* A vinc_id field holding this value makes probe return 0 without creating a device. */
#define AR0521_VINC_UNUSED 15
#define AR0521_DEFAULT_VIDEO_MODE 55
#define AR0521_HDR_MAX_SHORT_ROWS 288
/* Time from the last gain change until the thread writes AR0521_FDOC_OFF. Each new change restarts
   it. */
#define AR0521_FDOC_DELAY 16 /* jiffies */
/* Framework time units per second: AR0521_FT_30 is 512000000 / 30, rounded. The half unit below
   turns the divisions into round-to-nearest. */
#define AR0521_TIME_UNIT 512000000ULL
#define AR0521_HALF_TIME_UNIT 256000000ULL
#define AR0521_NSEC 1000000000ULL

/* registers */
#define AR0521_SOFTWARE_RESET 0x0103
#define AR0521_Y_ADDR_START 0x3002
#define AR0521_X_ADDR_START 0x3004
#define AR0521_Y_ADDR_END 0x3006
#define AR0521_X_ADDR_END 0x3008
#define AR0521_FRAME_LENGTH 0x300A
#define AR0521_LINE_LENGTH 0x300C
#define AR0521_COARSE_INT 0x3012
#define AR0521_RESET_REG 0x301A
/* Bit set by set_format and toggled by set_stream_mode. */
#define AR0521_RESET_STREAM BIT(2)
#define AR0521_RESET_HOLD BIT(15)
#define AR0521_READ_MODE 0x3040
/* Both bits together form the mask, so ar0521_set_mirror_mode clears both before setting the
   chosen ones. */
#define AR0521_READ_MODE_FLIP (BIT(15) | BIT(14))
#define AR0521_GLOBAL_GAIN 0x305E
#define AR0521_SHORT_INT 0x3088
#define AR0521_TEMP_VALUE 0x3124
#define AR0521_TEMP_CTRL 0x3126
#define AR0521_TEMP_CALIB 0x3128
#define AR0521_FDOC_REG 0x3180
#define AR0521_FDOC_ON 0xD434
#define AR0521_FDOC_OFF 0x9434
#define AR0521_SHORT_GAIN 0x340A
#define AR0521_ANALOG_CTRL 0x3EC4
/* On the "v2" board variant, ar0521_write_seq clears bit 12 of every value sent here. */
#define AR0521_MARKED_REG 0x3EC2

/* frame times in the framework's unit */
#define AR0521_FT_30 17066667     /* 1/30 s */
#define AR0521_FT_2997 17083733   /* 1001/30000 s */
#define AR0521_SHUTTER_60 8533333 /* 1/60 s */

/* Device state kept inside the framework's private area of each vorsalind_vin_device, reached
   through ar0521_priv. */
struct ar0521_priv {
	u32 vinc;
	u8 marked; /* board variant "v2" */
	/* Set while AR0521_FRAME_LENGTH alone cannot hold the requested frame time and
	   AR0521_LINE_LENGTH holds a longer value than line_length. set_fps then restores the register
	   once that need ends. */
	u8 line_length_ext;
	u32 pixel_clk;
	/* Cached by set_format or by the first ar0521_line_length call. set_fps never changes it, so
	   it keeps the sequence's value while the register is extended. */
	u32 line_length;  /* as read from the sensor */
	/* Frame length in lines last written or read back. It bounds the shutter in set_shutter_row,
	   get_aaa_info and the WDR shutter check. */
	u32 frame_length; /* V */
	/* Zero for linear formats, which makes set_wdr_shutter_row_group accept only a short shutter
	   of 0. */
	u32 max_short_rows;
	/* Last group accepted by the matching setter; the getter returns this copy, not sensor
	   registers. */
	struct vorsalind_vin_wdr_group shutter_group;
	struct vorsalind_vin_wdr_group gain_group;
	struct timer_list fdoc_timer;
	wait_queue_head_t fdoc_wq;
	/* Set by the timer, cleared by the thread; READ_ONCE/WRITE_ONCE, with no lock. */
	int fdoc_wake;
	struct task_struct *fdoc_thread;
};

/* Indexed by bits 4 to 6 of a gain register value. Gain 0x0025 gives (0x25 >> 4) & 7 = 2 and so
   0x4400. */
static const u16 ar0521_analog_by_coarse[8] = {
    0x3300, 0x3300, 0x4400, 0xFF00, 0xFF00, 0xFF00, 0xFF00, 0xFF00,
};

/* first row, first column, last row, last column by window set */
static const u16 ar0521_windows[7][4] = {
    {0x0004, 0x0004, 0x07A3, 0x0A2B}, {0x0014, 0x0158, 0x0793, 0x08D7}, {0x00B4, 0x01F8, 0x06F3, 0x0837},
    {0x00A4, 0x01E8, 0x0703, 0x0847}, {0x0104, 0x0018, 0x06A3, 0x0A17}, {0x0054, 0x0198, 0x0753, 0x0897},
    {0x0034, 0x0178, 0x0773, 0x08B7},
};

/* Entry 0 serves the 12-bit linear formats and entry 1 the 10-bit HDR ones, by pll_index in the
   format table. */
static const struct vorsalind_vin_pll ar0521_plls[] = {
    {.ref_clk = 27000000, .pixel_clk = 336000000},
    {.ref_clk = 27000000, .pixel_clk = 206841600},
};

/* Every format shares the same maximum and default frame time and default shutter. Only geometry,
   depth and HDR mode differ. */
#define AR0521_FMT(vm, dm, pll, w, h, sx, sy, rw, rh, nbits, aspect, hdr)                                    \
	{                                                                                                    \
		.video_mode = vm, .device_mode = dm, .pll_index = pll, .width = w, .height = h,              \
		.start_x = sx, .start_y = sy, .read_width = rw, .read_height = rh, .bits = nbits,            \
		.ratio = aspect, .hdr_mode = hdr, .max_fps = AR0521_FT_30, .default_fps = AR0521_FT_2997,    \
		.default_shutter = AR0521_SHUTTER_60,                                                        \
	}

/* Linear entries use device_mode 0 to 6 as an index into ar0521_windows. In each HDR entry
   read_height exceeds height by 288 rows, equal to AR0521_HDR_MAX_SHORT_ROWS. */
static const struct vorsalind_vin_format ar0521_formats[] = {
    AR0521_FMT(55, 0, 0, 2592, 1944, 4, 4, 2592, 1944, 12, 1, 0),
    AR0521_FMT(41, 1, 0, 1920, 1920, 0, 0, 1920, 1920, 12, 4, 0),
    AR0521_FMT(33, 2, 0, 1600, 1600, 0, 0, 1600, 1600, 12, 4, 0),
    AR0521_FMT(34, 3, 0, 1632, 1632, 0, 0, 1632, 1632, 12, 4, 0),
    AR0521_FMT(53, 4, 0, 2560, 1440, 0, 0, 2560, 1440, 12, 2, 0),
    AR0521_FMT(91, 0, 0, 2592, 1440, 4, 256, 2592, 1440, 12, 2, 0),
    AR0521_FMT(71, 5, 0, 1792, 1792, 0, 0, 1792, 1792, 12, 4, 0),
    AR0521_FMT(78, 6, 0, 1856, 1856, 0, 0, 1856, 1856, 12, 4, 0),
    AR0521_FMT(55, 1, 1, 2592, 1944, 0, 0, 2592, 2232, 10, 1, 2),
    AR0521_FMT(71, 1, 1, 1792, 1792, 0, 0, 1792, 2080, 10, 4, 2),
    AR0521_FMT(78, 1, 1, 1856, 1856, 0, 0, 1856, 2144, 10, 4, 2),
    AR0521_FMT(41, 1, 1, 1920, 1920, 0, 0, 1920, 2208, 10, 4, 2),
    AR0521_FMT(53, 1, 1, 2560, 1440, 0, 0, 2560, 1728, 10, 2, 2),
    AR0521_FMT(91, 1, 1, 2592, 1440, 0, 0, 2592, 1728, 10, 2, 2),
};

/* Counts successful probes. It selects the vinc_id field for the next probe and drops again on
   removal. */
static int ar0521_probe_count;

static struct ar0521_priv *ar0521_priv(struct vorsalind_vin_device *vdev)
{
	return vorsalind_vin_priv(vdev);
}

static struct vorsalind_vin_device *ar0521_vdev(struct ar0521_priv *priv)
{
	/* Gives the owning device back from a pointer to its priv member by subtracting that member's
	   offset. The FDOC thread relies on it, since it gets only priv. */
	return (struct vorsalind_vin_device *)((char *)priv - offsetof(struct vorsalind_vin_device, priv));
}

/* ---- register access ------------------------------------------------------ */

static int ar0521_write(struct vorsalind_vin_device *vdev, u16 reg, u16 val)
{
	/* Register address and value both go out most significant byte first, in one 4-byte write. */
	struct i2c_client *client = vdev->client;
	u8 buf[4] = {reg >> 8, reg & 0xFF, val >> 8, val & 0xFF};
	struct i2c_msg msg;
	int ret;

	/* While the framework sets no_write, writes are dropped and reported as success, so callers
	   carry on and update their cached state. */
	if (READ_ONCE(vdev->no_write))
		return 0;
	msg.addr = client->addr;
	/* a reset may keep the sensor from acknowledging its own write */
	msg.flags = (reg == AR0521_SOFTWARE_RESET || reg == AR0521_RESET_REG) ? I2C_M_IGNORE_NAK : 0;
	msg.len = sizeof(buf);
	msg.buf = buf;
	/* i2c_transfer returns the number of messages done. Anything but 1 is a failure, and a
	   non-negative short count becomes -EIO. */
	ret = i2c_transfer(client->adapter, &msg, 1);
	if (ret == 1)
		return 0;
	ar0521_warn("failed(%d): [0x%x:0x%x]", ret, reg, val);
	return ret < 0 ? ret : -EIO;
}

/* Writes the 2-byte address, then reads 2 bytes in the same transfer. The value comes back
   big-endian. */
static int ar0521_read(struct vorsalind_vin_device *vdev, u16 reg, u16 *val)
{
	struct i2c_client *client = vdev->client;
	u8 abuf[2] = {reg >> 8, reg & 0xFF};
	u8 vbuf[2] = {0, 0};
	struct i2c_msg msgs[2];
	int ret;

	msgs[0].addr = client->addr;
	msgs[0].flags = 0;
	msgs[0].len = sizeof(abuf);
	msgs[0].buf = abuf;
	msgs[1].addr = client->addr;
	msgs[1].flags = I2C_M_RD;
	msgs[1].len = sizeof(vbuf);
	msgs[1].buf = vbuf;
	ret = i2c_transfer(client->adapter, msgs, 2);
	/* On failure *val is zeroed, so callers that ignore the error, such as ar0521_read_reg, see 0
	   rather than stack garbage. */
	if (ret != 2) {
		*val = 0;
		ar0521_err("failed(%d): [0x%x]", ret, reg);
		return ret < 0 ? ret : -EIO;
	}
	*val = vbuf[0] << 8 | vbuf[1];
	return 0;
}

/* Read-modify-write: only bits in mask are cleared before bits is ORed in. A mask of 0, as in
   set_format, only sets bits. */
static int ar0521_update(struct vorsalind_vin_device *vdev, u16 reg, u16 mask, u16 bits)
{
	u16 val;
	int ret = ar0521_read(vdev, reg, &val);

	if (ret)
		return ret;
	return ar0521_write(vdev, reg, (val & ~mask) | bits);
}

/* Stops at the first failed write, leaving the sensor partly programmed. The caller's error return
   is the only sign of this. */
static int ar0521_write_seq(struct vorsalind_vin_device *vdev, const struct ar0521_reg *regs, size_t n)
{
	struct ar0521_priv *priv = ar0521_priv(vdev);
	size_t i;
	int ret;

	for (i = 0; i < n; i++) {
		u16 val = regs[i].val;

		if (priv->marked && regs[i].reg == AR0521_MARKED_REG)
			val &= ~BIT(12);
		ret = ar0521_write(vdev, regs[i].reg, val);
		if (ret)
			return ret;
	}
	return 0;
}

/* Prefers the clock cached by set_format, then the framework's current PLL, then the first table
   entry. Time-to-row conversions therefore work even before a format is set. */
static u32 ar0521_pixel_clk(struct vorsalind_vin_device *vdev)
{
	struct ar0521_priv *priv = ar0521_priv(vdev);

	if (priv->pixel_clk)
		return priv->pixel_clk;
	if (vdev->cur_pll)
		return vdev->cur_pll->pixel_clk;
	return ar0521_plls[0].pixel_clk;
}

/* The line length in force; read from the sensor when not known yet. */
static int ar0521_line_length(struct vorsalind_vin_device *vdev, u32 *ll)
{
	struct ar0521_priv *priv = ar0521_priv(vdev);
	u16 val;
	int ret;

	/* A cached non-zero value skips the I2C read. A zero read is refused, because every conversion
	   divides by this value. */
	if (!priv->line_length) {
		ret = ar0521_read(vdev, AR0521_LINE_LENGTH, &val);
		if (ret)
			return ret;
		if (!val) {
			ar0521_err("line length is 0!");
			return -EIO;
		}
		priv->line_length = val;
	}
	*ll = priv->line_length;
	return 0;
}

static u32 ar0521_time2row(struct vorsalind_vin_device *vdev, u64 time, u32 ll)
{
	/* rows = time * pixel_clk / line_length / TIME_UNIT, rounded to nearest. Take 8533333 (1/60 s)
	   at 336 MHz with a line length of 4000: 8533333 * 336000000 / 4000 / 512000000 gives 1400
	   rows. */
	u64 t = div_u64(time * ar0521_pixel_clk(vdev), ll);

	return div64_u64(t + AR0521_HALF_TIME_UNIT, AR0521_TIME_UNIT);
}

/* ---- FDOC ---------------------------------------------------------------- */

static void ar0521_fdoc_kick(struct ar0521_priv *priv)
{
	/* Flag first, then wake, so the thread's wait condition already holds when it runs. */
	WRITE_ONCE(priv->fdoc_wake, 1);
	wake_up_interruptible(&priv->fdoc_wq);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 15, 0)
/* Runs in timer context, where I2C cannot be used. It only wakes the thread. */
static void ar0521_fdoc_timer_fn(struct timer_list *t)
{
	struct ar0521_priv *priv = from_timer(priv, t, fdoc_timer);

	ar0521_fdoc_kick(priv);
}
#else
static void ar0521_fdoc_timer_fn(unsigned long data)
{
	ar0521_fdoc_kick((struct ar0521_priv *)data);
}
#endif

static int ar0521_fdoc_thread(void *data)
{
	struct ar0521_priv *priv = data;
	struct vorsalind_vin_device *vdev = ar0521_vdev(priv);

	while (!kthread_should_stop()) {
		/* The timer sets the flag without a lock: a kick that lands
		 * between the wake and the clear is covered by the write below. */
		wait_event_interruptible(priv->fdoc_wq, READ_ONCE(priv->fdoc_wake) || kthread_should_stop());
		/* Checked again after the wait, because stopping also ends the wait and must not cause a
		   register write. */
		if (kthread_should_stop())
			break;
		/* Cleared before the write, so a kick arriving during the I2C write leaves the flag set
		   and costs one more pass. */
		WRITE_ONCE(priv->fdoc_wake, 0);
		/* The reset is skipped when not streaming. A failed write is only logged inside
		   ar0521_write, and the loop waits again. */
		if (READ_ONCE(vdev->streaming) && !READ_ONCE(vdev->no_write))
			ar0521_write(vdev, AR0521_FDOC_REG, AR0521_FDOC_OFF);
	}
	return 0;
}

/* Sets the analog control from the gain's bits 4 to 6, then AR0521_FDOC_ON. It returns the first
   write error. */
static int ar0521_fdoc_raise(struct vorsalind_vin_device *vdev, u16 gain_for_analog)
{
	struct ar0521_priv *priv = ar0521_priv(vdev);
	int ret;

	ret = ar0521_write(vdev, AR0521_ANALOG_CTRL, ar0521_analog_by_coarse[(gain_for_analog >> 4) & 7]);
	if (!ret)
		ret = ar0521_write(vdev, AR0521_FDOC_REG, AR0521_FDOC_ON);
	/* Re-armed even when a write failed. Since mod_timer moves an armed timer, a burst of gain
	   changes within 16 jiffies ends in one OFF write. */
	mod_timer(&priv->fdoc_timer, jiffies + AR0521_FDOC_DELAY);
	return ret;
}

/* ---- operations ------------------------------------------------------------ */

static int ar0521_init_device(struct vorsalind_vin_device *vdev)
{
	/* Writes 0x0001 to the reset register and waits 1 ms. The wait happens even when the write
	   failed; its result is returned after. */
	int ret = ar0521_write(vdev, AR0521_RESET_REG, 0x0001);

	msleep(1);
	return ret;
}

static int ar0521_set_format(struct vorsalind_vin_device *vdev, const struct vorsalind_vin_format *fmt)
{
	struct ar0521_priv *priv = ar0521_priv(vdev);
	struct vorsalind_vin_config cfg;
	bool hdr = fmt->hdr_mode != 0;
	u16 ll, v;
	int ret;

	/* Checks indices before any table use. The window index matters only for linear formats, since
	   HDR formats write no window. */
	if (fmt->pll_index >= ARRAY_SIZE(ar0521_plls) ||
	    (!hdr && fmt->device_mode >= ARRAY_SIZE(ar0521_windows)))
		return -EINVAL;

	if (hdr) {
		ret = ar0521_write_seq(vdev, ar0521_hdr_regs, ARRAY_SIZE(ar0521_hdr_regs));
	} else {
		const u16 *win = ar0521_windows[fmt->device_mode];

		ret = ar0521_write_seq(vdev, ar0521_linear_regs, ARRAY_SIZE(ar0521_linear_regs));
		if (!ret)
			ret = ar0521_write(vdev, AR0521_Y_ADDR_START, win[0]);
		if (!ret)
			ret = ar0521_write(vdev, AR0521_X_ADDR_START, win[1]);
		if (!ret)
			ret = ar0521_write(vdev, AR0521_Y_ADDR_END, win[2]);
		if (!ret)
			ret = ar0521_write(vdev, AR0521_X_ADDR_END, win[3]);
	}
	if (ret)
		return ret;

	/* Cached only after the sequence succeeded, so conversions use the new PLL from here on. */
	priv->pixel_clk = ar0521_plls[fmt->pll_index].pixel_clk;
	/* Line and frame length are read back from the sensor, not taken from the table, so they
	   reflect what the sequence left there. */
	ret = ar0521_read(vdev, AR0521_LINE_LENGTH, &ll);
	if (ret)
		return ret;
	if (!ll) {
		ar0521_err("line length is 0!");
		return -EIO;
	}
	ret = ar0521_read(vdev, AR0521_FRAME_LENGTH, &v);
	if (ret)
		return ret;
	priv->line_length = ll;
	/* The sequence rewrote AR0521_LINE_LENGTH, so any extension set_fps made no longer holds. */
	priv->line_length_ext = 0; /* the sequence wrote the line length anew */
	priv->frame_length = v;
	priv->max_short_rows = hdr ? AR0521_HDR_MAX_SHORT_ROWS : 0;
	/* Line time in framework units: 4000 * 512000000 / 336000000 gives 6095 for a line length of
	   4000 at 336 MHz. */
	vdev->line_time = div_u64((u64)ll * AR0521_TIME_UNIT, priv->pixel_clk);

	/* Sets the streaming bit without clearing other bits of the reset register. */
	ret = ar0521_update(vdev, AR0521_RESET_REG, 0, AR0521_RESET_STREAM);
	if (ret)
		return ret;

	memset(&cfg, 0, sizeof(cfg));
	cfg.interface_type = VORSALIND_VIN_IF_MIPI;
	cfg.lanes = 4;
	cfg.bits = fmt->bits;
	cfg.bayer_pattern = vdev->bayer_pattern;
	cfg.width = fmt->width;
	cfg.height = fmt->height;
	cfg.start_x = fmt->start_x;
	cfg.start_y = fmt->start_y;
	cfg.hdr_mode = fmt->hdr_mode;
	ret = vorsalind_set_vin_config(vdev, &cfg);
	/* A positive framework result counts as success; negatives pass through. */
	return ret > 0 ? 0 : ret;
}

static int ar0521_set_fps(struct vorsalind_vin_device *vdev, u64 frame_time)
{
	struct ar0521_priv *priv = ar0521_priv(vdev);
	u64 pclk = ar0521_pixel_clk(vdev);
	u32 ll_read, ll;
	s64 blank_lines;
	u64 v;
	int ret;

	ret = ar0521_line_length(vdev, &ll_read);
	if (ret)
		return ret;
	ll = ll_read;
	/* past this the products below overflow; the sensor tops out far sooner */
	frame_time = min_t(u64, frame_time, div64_u64(~0ULL, pclk));

	/* Frame length in lines, rounded: 1/30 s at 336 MHz with a line length of 4000 gives 17066667
	   * 336000000 / 4000 / 512000000, about 2800. */
	v = div64_u64(div_u64(frame_time * pclk, ll) + AR0521_HALF_TIME_UNIT, AR0521_TIME_UNIT);
	if (v > 0xFFFF) {
		/* When 65535 lines are too few, the frame time spread over 0xFFFF lines gives the line
		   length, rounded up by 0x7FFF before the divide. The frame length is then pinned at
		   0xFFFF. */
		u64 ext = div64_u64(div_u64(frame_time * pclk + 0x7FFF, 0xFFFF) + AR0521_HALF_TIME_UNIT,
		                    AR0521_TIME_UNIT);

		/* longer lines than the register holds cannot be had */
		ll = min_t(u64, ext, 0xFFFF);
		ret = ar0521_write(vdev, AR0521_LINE_LENGTH, ll);
		if (ret)
			return ret;
		priv->line_length_ext = 1;
		v = 0xFFFF;
	} else if (priv->line_length_ext) {
		ret = ar0521_write(vdev, AR0521_LINE_LENGTH, ll_read);
		if (ret)
			return ret;
		priv->line_length_ext = 0;
	}

	ret = ar0521_write(vdev, AR0521_FRAME_LENGTH, v);
	if (ret)
		return ret;
	priv->frame_length = v;

	/* a frame shorter than the active lines has no blanking at all */
	blank_lines = (s64)v - vdev->active_lines;
	if (blank_lines < 0)
		blank_lines = 0;
	/* Vertical blanking in nanoseconds, rounded by adding half a pixel clock: ll * blank_lines *
	   1e9 / pclk. */
	vdev->vb_time = div64_u64(pclk / 2 + (u64)ll * blank_lines * AR0521_NSEC, pclk);
	return 0;
}

static int ar0521_set_agc_index(struct vorsalind_vin_device *vdev, u32 index)
{
	u16 gain;
	int ret;

	/* Indices 0 through 448 are accepted. Anything above is refused before the table lookup. */
	if (index > AR0521_AGC_INDEX_MAX) {
		ar0521_err("agc index %d exceeds maximum %d", index, AR0521_AGC_INDEX_MAX);
		return -EINVAL;
	}
	gain = ar0521_gain_table[index];
	/* The analog setting goes first, so the sensor has it before the new global gain lands. */
	ret = ar0521_fdoc_raise(vdev, gain);
	if (ret)
		return ret;
	return ar0521_write(vdev, AR0521_GLOBAL_GAIN, gain);
}

static int ar0521_set_pll(struct vorsalind_vin_device *vdev, u32 pll_index)
{
	/* Always succeeds without I2C traffic. */
	return 0; /* the format's sequence programs the PLL */
}

static int ar0521_set_mirror_mode(struct vorsalind_vin_device *vdev, struct vorsalind_vin_mirror *mirror)
{
	u16 bits;
	u32 pattern;
	int ret;

	/* Modes 0 to 3 each pick flip bits and the Bayer pattern they produce. Mode 3 sets both bits
	   and pattern 3. */
	switch (mirror->mode) {
	case 0:
		bits = 0;
		pattern = 2;
		break;
	case 1:
		bits = 0x8000;
		pattern = 1;
		break;
	case 2:
		bits = 0x4000;
		pattern = 0;
		break;
	case 3:
		bits = 0xC000;
		pattern = 3;
		break;
	/* Leaves the flip bits and Bayer pattern as they are. */
	case VORSALIND_VIN_MIRROR_NONE:
		return 0;
	default:
		ar0521_err("do not support cmd mirror mode");
		return -EINVAL;
	}
	ret = ar0521_update(vdev, AR0521_READ_MODE, AR0521_READ_MODE_FLIP, bits);
	if (ret)
		return ret;
	/* The pattern is updated only when the caller leaves it to the driver. Otherwise the caller's
	   choice stands. */
	if (mirror->bayer_pattern == VORSALIND_VIN_BAYER_AUTO)
		vdev->bayer_pattern = pattern;
	return 0;
}

static int ar0521_set_stream_mode(struct vorsalind_vin_device *vdev, u32 on)
{
	return ar0521_update(vdev, AR0521_RESET_REG, AR0521_RESET_STREAM, on ? AR0521_RESET_STREAM : 0);
}

static int ar0521_set_hold_mode(struct vorsalind_vin_device *vdev, u32 on)
{
	return ar0521_update(vdev, AR0521_RESET_REG, AR0521_RESET_HOLD, on ? AR0521_RESET_HOLD : 0);
}

static int ar0521_get_eis_info(struct vorsalind_vin_device *vdev, struct vorsalind_vin_eis_info *info)
{
	/* Fixed cell size and no binning for every format. vb_time is whatever set_fps last computed. */
	info->cell_width = 220;
	info->cell_height = 220;
	info->vb_time = vdev->vb_time;
	info->column_bin = 1;
	info->row_bin = 1;
	return 0;
}

static int ar0521_read_reg(struct vorsalind_vin_device *vdev, u32 reg, u32 *val)
{
	u16 v;
	/* The framework's 32-bit register number is cut to 16 bits by ar0521_read's parameter. */
	int ret = ar0521_read(vdev, reg, &v);

	*val = v;
	return ret;
}

static int ar0521_write_reg(struct vorsalind_vin_device *vdev, u32 reg, u32 val)
{
	return ar0521_write(vdev, reg, val);
}

static int ar0521_shutter2row(struct vorsalind_vin_device *vdev, u32 *shutter_row)
{
	u32 ll;
	int ret = ar0521_line_length(vdev, &ll);

	if (ret)
		return ret;
	*shutter_row = ar0521_time2row(vdev, *shutter_row, ll);
	return 0;
}

static int ar0521_wdr_shutter2row(struct vorsalind_vin_device *vdev, struct vorsalind_vin_wdr_group *group)
{
	u32 ll;
	int i, ret = ar0521_line_length(vdev, &ll);

	if (ret)
		return ret;
	/* Only entries 0 and 1, the long and short exposure times, are converted in place. */
	for (i = 0; i < 2; i++)
		group->data[i] = ar0521_time2row(vdev, group->data[i], ll);
	return 0;
}

static int ar0521_set_shutter_row(struct vorsalind_vin_device *vdev, u32 row)
{
	struct ar0521_priv *priv = ar0521_priv(vdev);
	/* Row range is 1 to frame_length - 4. With frame_length 2800 a request of 3000 becomes 2796,
	   and a frame length of 5 or less allows only row 1. */
	u32 max = priv->frame_length > 5 ? priv->frame_length - 4 : 1;
	u32 ll;
	int ret;

	ret = ar0521_line_length(vdev, &ll);
	if (ret)
		return ret;
	row = clamp_t(u32, row, 1, max);
	ret = ar0521_write(vdev, AR0521_COARSE_INT, row);
	if (ret)
		return ret;
	/* Shutter time reported back is computed from the clamped row, so it can differ from the
	   request. */
	vdev->shutter_time = div_u64((u64)row * ll * AR0521_TIME_UNIT, ar0521_pixel_clk(vdev));
	return 0;
}

static int ar0521_get_chip_status(struct vorsalind_vin_device *vdev, struct vorsalind_vin_chip_status *status)
{
	u16 ctrl, value, calib;
	int ret;

	ret = ar0521_read(vdev, AR0521_TEMP_CTRL, &ctrl);
	if (ret)
		return ret;
	/* Clears the low six control bits and sets bit 0, pulses bit 5, then sets bits 4 and 0. It
	   waits 5 ms before reading value and calibration. */
	ctrl = (ctrl & ~0x3F) | 0x01;
	ret = ar0521_write(vdev, AR0521_TEMP_CTRL, ctrl);
	ctrl |= BIT(5);
	if (!ret)
		ret = ar0521_write(vdev, AR0521_TEMP_CTRL, ctrl);
	ctrl &= ~BIT(5);
	if (!ret)
		ret = ar0521_write(vdev, AR0521_TEMP_CTRL, ctrl);
	ctrl |= BIT(4) | BIT(0);
	if (!ret)
		ret = ar0521_write(vdev, AR0521_TEMP_CTRL, ctrl);
	if (ret)
		return ret;
	msleep(5);
	ret = ar0521_read(vdev, AR0521_TEMP_VALUE, &value);
	if (!ret)
		ret = ar0521_read(vdev, AR0521_TEMP_CALIB, &calib);
	if (ret)
		return ret;
	/* A zero reading is taken as not ready yet, so the caller gets -EAGAIN and can retry. */
	if (!value)
		return -EAGAIN;
	/* 55 plus or minus (difference * 182) / 256. With calibration 1000 and value 1010: 1820 >> 8 =
	   7, giving 62. */
	if (value < calib)
		status->temperature = 55 - (((calib - value) * 182) >> 8);
	else
		status->temperature = 55 + (((value - calib) * 182) >> 8);
	return 0;
}

static int ar0521_get_aaa_info(struct vorsalind_vin_device *vdev, struct vorsalind_vin_aaa_info *info)
{
	struct ar0521_priv *priv = ar0521_priv(vdev);

	/* Four lines are kept back from the frame length; a frame length of 4 or less reports 0. */
	info->max_shutter_rows = priv->frame_length > 4 ? priv->frame_length - 4 : 0;
	info->max_short_rows = priv->max_short_rows;
	info->reserved = 0;
	return 0;
}

/* Takes s64 so a negative group entry is refused instead of wrapping into a large table index. */
static bool ar0521_agc_index_ok(s64 index)
{
	if (index >= 0 && index <= AR0521_AGC_INDEX_MAX)
		return true;
	ar0521_err("agc index %lld exceeds maximum %d", (long long)index, AR0521_AGC_INDEX_MAX);
	return false;
}

static int ar0521_set_wdr_again_idx_group(struct vorsalind_vin_device *vdev,
                                          struct vorsalind_vin_wdr_group *group)
{
	struct ar0521_priv *priv = ar0521_priv(vdev);
	s64 lng = group->data[0], shrt = group->data[1];
	int ret;

	/* the gain table has no entry beyond the maximum index */
	if (!ar0521_agc_index_ok(lng) || !ar0521_agc_index_ok(shrt))
		return -EINVAL;
	/* The analog setting follows the gain of the larger of the two indices. Global gain then takes
	   the long index and short gain the short one. */
	ret = ar0521_fdoc_raise(vdev, ar0521_gain_table[max_t(s64, lng, shrt)]);
	if (!ret)
		ret = ar0521_write(vdev, AR0521_GLOBAL_GAIN, ar0521_gain_table[lng]);
	if (!ret)
		ret = ar0521_write(vdev, AR0521_SHORT_GAIN, ar0521_gain_table[shrt]);
	if (ret)
		return ret;
	/* Stored only after every write succeeded, so the getter never reports a group the sensor did
	   not fully get. */
	priv->gain_group = *group;
	return 0;
}

static int ar0521_get_wdr_again_idx_group(struct vorsalind_vin_device *vdev,
                                          struct vorsalind_vin_wdr_group *group)
{
	*group = ar0521_priv(vdev)->gain_group;
	return 0;
}

static int ar0521_set_wdr_dgain_idx_group(struct vorsalind_vin_device *vdev,
                                          struct vorsalind_vin_wdr_group *group)
{
	/* Accepts any group and changes nothing. The getter likewise leaves the caller's group
	   untouched. */
	return 0;
}

static int ar0521_get_wdr_dgain_idx_group(struct vorsalind_vin_device *vdev,
                                          struct vorsalind_vin_wdr_group *group)
{
	return 0;
}

static int ar0521_set_wdr_shutter_row_group(struct vorsalind_vin_device *vdev,
                                            struct vorsalind_vin_wdr_group *group)
{
	struct ar0521_priv *priv = ar0521_priv(vdev);
	s64 lng = group->data[0], shrt = group->data[1];
	int ret;

	/* Row counts must fit the 16-bit registers, and the short one must also stay within
	   max_short_rows. */
	if (lng < 0 || shrt < 0 || lng > 0xFFFF)
		return -EINVAL;
	if (shrt > priv->max_short_rows) {
		ar0521_err("middle shutter %d exceeds limitation %d", (int)shrt, priv->max_short_rows);
		return -1;
	}
	/* Long rows plus the short-row reserve plus 4 must fit the frame. With V = 2800 and 288
	   reserved rows, long may be at most 2508. */
	if (priv->frame_length < lng + priv->max_short_rows + 4) {
		ar0521_err("shutter exceeds limitation! long:%d, max_short:%d, V:%d", (int)lng,
		           priv->max_short_rows, priv->frame_length);
		return -1;
	}
	ret = ar0521_write(vdev, AR0521_COARSE_INT, lng);
	if (!ret)
		ret = ar0521_write(vdev, AR0521_SHORT_INT, shrt);
	if (ret)
		return ret;
	priv->shutter_group = *group;
	return 0;
}

static int ar0521_get_wdr_shutter_row_group(struct vorsalind_vin_device *vdev,
                                            struct vorsalind_vin_wdr_group *group)
{
	*group = ar0521_priv(vdev)->shutter_group;
	return 0;
}

/* Callbacks the framework calls for this sensor; each runs through the register helpers above. */
static const struct vorsalind_vin_ops ar0521_ops = {
    .init_device = ar0521_init_device,
    .set_format = ar0521_set_format,
    .set_fps = ar0521_set_fps,
    .set_agc_index = ar0521_set_agc_index,
    .set_pll = ar0521_set_pll,
    .set_mirror_mode = ar0521_set_mirror_mode,
    .set_stream_mode = ar0521_set_stream_mode,
    .get_eis_info = ar0521_get_eis_info,
    .read_reg = ar0521_read_reg,
    .write_reg = ar0521_write_reg,
    .shutter2row = ar0521_shutter2row,
    .set_shutter_row = ar0521_set_shutter_row,
    .set_hold_mode = ar0521_set_hold_mode,
    .get_chip_status = ar0521_get_chip_status,
    .get_aaa_info = ar0521_get_aaa_info,
    .set_wdr_again_idx_group = ar0521_set_wdr_again_idx_group,
    .get_wdr_again_idx_group = ar0521_get_wdr_again_idx_group,
    .set_wdr_dgain_idx_group = ar0521_set_wdr_dgain_idx_group,
    .get_wdr_dgain_idx_group = ar0521_get_wdr_dgain_idx_group,
    .set_wdr_shutter_row_group = ar0521_set_wdr_shutter_row_group,
    .get_wdr_shutter_row_group = ar0521_get_wdr_shutter_row_group,
    .wdr_shutter2row = ar0521_wdr_shutter2row,
};

/* ---- probe and removal ---------------------------------------------------- */

static int ar0521_start_fdoc(struct ar0521_priv *priv)
{
	/* The timer and wait queue are set up before the thread runs, because the thread waits on the
	   queue at once and gain changes arm the timer. */
	struct task_struct *task;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 15, 0)
	timer_setup(&priv->fdoc_timer, ar0521_fdoc_timer_fn, 0);
#else
	setup_timer(&priv->fdoc_timer, ar0521_fdoc_timer_fn, (unsigned long)priv);
#endif
	init_waitqueue_head(&priv->fdoc_wq);
	priv->fdoc_wake = 0;
	task = kthread_run(ar0521_fdoc_thread, priv, "AR0521-FDOC[%d]", priv->vinc);
	if (IS_ERR(task))
		return PTR_ERR(task);
	priv->fdoc_thread = task;
	return 0;
}

static int ar0521_probe_device(struct i2c_client *client)
{
	struct vorsalind_vin_device *vdev;
	struct ar0521_priv *priv;
	/* Four bits of vinc_id per probe, chosen by ar0521_probe_count. */
	u32 vinc = (vinc_id >> (4 * ar0521_probe_count)) & 0xF;
	int ret;

	BUILD_BUG_ON(sizeof(struct ar0521_priv) > AR0521_PRIV_SIZE);

	/* Returns success without creating a device or client data, so ar0521_remove_device later
	   finds none and returns. */
	if (vinc == AR0521_VINC_UNUSED)
		return 0;
	/* Device-tree mode: the client takes the module's address and this driver's name. */
	if (vinc_id > 15) {
		client->addr = addr;
		strscpy(client->name, AR0521_NAME, sizeof(client->name));
	}

	vdev = vorsalind_vin_create_device(client, AR0521_SENSOR_ID, AR0521_PRIV_SIZE);
	if (!vdev) {
		ret = -ENOMEM;
		goto restore_name;
	}
	priv = ar0521_priv(vdev);
	priv->vinc = vinc;
	vdev->vinc_id = vinc;
	vdev->default_video_mode = AR0521_DEFAULT_VIDEO_MODE;
	vdev->agc_db_min = 0;
	/* dB in units of 2^-24: 42 << 24 is 42 dB, and 0x00180000 / 2^24 is the 0.09375 dB step. */
	vdev->agc_db_max = 42 << 24;
	vdev->agc_db_step = 0x00180000; /* 0.09375 dB */

	ret = vorsalind_vin_register_device(vdev, &ar0521_ops, ar0521_formats, ARRAY_SIZE(ar0521_formats),
	                                    ar0521_plls, ARRAY_SIZE(ar0521_plls));
	if (ret)
		goto free_device;

	/* The "v2" property only affects writes made after this point through ar0521_write_seq. */
	priv->marked = of_find_property(client->dev.of_node, "v2", NULL) != NULL;

	ret = ar0521_start_fdoc(priv);
	if (ret)
		goto unregister;
	/* Counted only after full success, so a failed probe reuses the same vinc_id field next time. */
	ar0521_probe_count++;
	i2c_set_clientdata(client, vdev);
	return 0;

/* Unwinds in reverse order of setup. The client name returns to the board's name on every failure
   path. */
unregister:
	vorsalind_vin_unregister_device(vdev);
free_device:
	vorsalind_vin_free_device(vdev);
restore_name:
	strscpy(client->name, AR0521_BOARD_NAME, sizeof(client->name));
	return ret;
}

static void ar0521_remove_device(struct i2c_client *client)
{
	struct vorsalind_vin_device *vdev = i2c_get_clientdata(client);
	struct ar0521_priv *priv;

	if (!vdev)
		return;
	priv = ar0521_priv(vdev);
	/* The timer is stopped first so it cannot kick a thread that is being stopped. The thread
	   stops before the device is freed, because it still dereferences vdev. */
	del_timer_sync(&priv->fdoc_timer);
	kthread_stop(priv->fdoc_thread);
	vorsalind_vin_unregister_device(vdev);
	vorsalind_vin_free_device(vdev);
	i2c_set_clientdata(client, NULL);
	strscpy(client->name, AR0521_BOARD_NAME, sizeof(client->name));
	ar0521_probe_count--;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
static int ar0521_probe(struct i2c_client *client)
#else
static int ar0521_probe(struct i2c_client *client, const struct i2c_device_id *did)
#endif
{
	return ar0521_probe_device(client);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
static void ar0521_remove(struct i2c_client *client)
{
	ar0521_remove_device(client);
}
#else
static int ar0521_remove(struct i2c_client *client)
{
	ar0521_remove_device(client);
	return 0;
}
#endif

static const struct i2c_device_id ar0521_idtable[] = {{AR0521_NAME, 0}, {}};
MODULE_DEVICE_TABLE(i2c, ar0521_idtable);

static const struct of_device_id ar0521_of_match[] = {
    {.compatible = "onsemi,ar0521"}, {.compatible = "vorsalind,vorvin"}, {}};
MODULE_DEVICE_TABLE(of, ar0521_of_match);

static struct i2c_driver ar0521_driver = {
    .driver =
        {
            .name = AR0521_NAME,
            .owner = THIS_MODULE,
        },
    .probe = ar0521_probe,
    .remove = ar0521_remove,
    .id_table = ar0521_idtable,
};

static int __init ar0521_init(void)
{
	int ret;

	/* Below 16 the sensor is reached at a set bus and address, with no device-tree matching; from
	   16 up, the of_match table is used instead. This matches the vinc_id > 15 test in probe. */
	if (vinc_id < 16) {
		ret = vorpriv_i2c_update_addr(AR0521_NAME, bus_id, addr);
		if (ret)
			return ret;
		ar0521_driver.driver.of_match_table = NULL;
	} else {
		ar0521_driver.driver.of_match_table = ar0521_of_match;
	}
	return i2c_add_driver(&ar0521_driver);
}

static void __exit ar0521_exit(void)
{
	i2c_del_driver(&ar0521_driver);
}

module_init(ar0521_init);
module_exit(ar0521_exit);

MODULE_DESCRIPTION("AR0521 1/2.5-Inch, 2592x1944, 5-Megapixel CMOS Digital Image Sensor");
MODULE_LICENSE("Proprietary");
