// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in of the SoC vendor's modules (the video-input framework vorrg,
 * the support package helpers and gpio-corvelink) for our drivers in a real
 * kernel: it exports the symbols those modules export on the device, keeps
 * the devices and bridges our drivers register, and passes their register
 * traffic to whatever I2C adapter and SPI controller the machine has.
 *
 * The framework's own front end (capture set-up, streaming) is not here;
 * in its place a debugfs file "vorsalind/ctl" lets a test ask for one
 * framework call at a time:
 *   mode VIN FORMAT                 set_format of a registered device
 *   link BRIDGE MASK CLK [SEN0 SEN1] bring a bridge's link up as a stream
 *                                   start does (hw_init, set_clk_si,
 *                                   vin_config, vout_config, confirm_stream)
 *   close BRIDGE                    hw_close
 * Each call's result goes to the kernel log ("vorsalind: ...").
 */
#include <linux/debugfs.h>
#include <linux/errno.h>
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/version.h>

#include <gpio-corvelink.h>
#include <vorsalind_priv.h>
#include <vorsalind_vin.h>

// Both tables have this many slots; a registration that finds every slot taken gets -ENOSPC.
#define STUB_MAX 8

// Guards both tables. stub_ctl_write also holds it for a whole command, so a registration or
// unregistration waits until that command's driver callbacks have returned.
static DEFINE_MUTEX(stub_lock);
// A device's slot index is the VIN number that the "mode" command takes. NULL marks a free slot.
static struct vorsalind_vin_device *stub_vins[STUB_MAX];
// A bridge's slot index is the number that the "link" and "close" commands take. NULL marks a free
// slot.
static struct vors_vin_brg *stub_brgs[STUB_MAX];
// Created in stub_init and handed to drivers by get_vorsalind_proc_dir, which returns NULL if
// asked before init.
static struct proc_dir_entry *stub_proc_dir;
static struct dentry *stub_debugfs;

/* ---- video-input devices ---------------------------------------------------- */

struct vorsalind_vin_device *vorsalind_vin_create_device(struct i2c_client *client, u32 sensor_id,
                                                         u32 priv_size)
{
	// The priv_size bytes of driver-private room follow the struct in the same zeroed allocation,
	// so the single kfree in vorsalind_vin_free_device releases both.
	struct vorsalind_vin_device *vdev = kzalloc(sizeof(*vdev) + priv_size, GFP_KERNEL);

	if (!vdev)
		return NULL;
	vdev->client = client;
	vdev->sensor_id = sensor_id;
	vdev->priv_size = priv_size;
	strscpy(vdev->name, client->name, sizeof(vdev->name));
	return vdev;
}
EXPORT_SYMBOL(vorsalind_vin_create_device);

int vorsalind_vin_register_device(struct vorsalind_vin_device *vdev, const struct vorsalind_vin_ops *ops,
                                  const struct vorsalind_vin_format *formats, u32 num_formats,
                                  const struct vorsalind_vin_pll *plls, u32 num_plls)
{
	int i, ret = -ENOSPC;

	// These are rejected before the lock is taken, and vdev is left untouched. plls may be NULL;
	// stub_mode then never picks a PLL.
	if (!ops || !formats || !num_formats)
		return -EINVAL;
	mutex_lock(&stub_lock);
	// The first free slot wins. For example, with devices in slots 0 and 1, unregistering slot 0
	// makes the next registration land in slot 0 again.
	for (i = 0; i < STUB_MAX; i++) {
		if (stub_vins[i])
			continue;
		// The tables are stored in vdev only once a slot is found, so on -ENOSPC vdev keeps
		// whatever it held before.
		vdev->ops = ops;
		vdev->formats = formats;
		vdev->num_formats = num_formats;
		vdev->plls = plls;
		vdev->num_plls = num_plls;
		stub_vins[i] = vdev;
		pr_info("vorsalind: vin %d: %s registered (sensor %u, %u formats, %u plls)\n", i, vdev->name,
		        vdev->sensor_id, num_formats, num_plls);
		ret = 0;
		break;
	}
	mutex_unlock(&stub_lock);
	return ret;
}
EXPORT_SYMBOL(vorsalind_vin_register_device);

void vorsalind_vin_unregister_device(struct vorsalind_vin_device *vdev)
{
	int i;

	mutex_lock(&stub_lock);
	for (i = 0; i < STUB_MAX; i++) {
		// There is no break, so every slot holding vdev is cleared. A vdev that was never
		// registered changes nothing.
		if (stub_vins[i] != vdev)
			continue;
		stub_vins[i] = NULL;
		pr_info("vorsalind: vin %d: %s unregistered\n", i, vdev->name);
	}
	mutex_unlock(&stub_lock);
}
EXPORT_SYMBOL(vorsalind_vin_unregister_device);

void vorsalind_vin_free_device(struct vorsalind_vin_device *vdev)
{
	// Does not look at the table, so the caller must unregister the device first or its slot keeps
	// the freed pointer.
	kfree(vdev);
}
EXPORT_SYMBOL(vorsalind_vin_free_device);

int vorsalind_set_vin_config(struct vorsalind_vin_device *vdev, const struct vorsalind_vin_config *cfg)
{
	// Only logs the configuration and reports success; nothing is programmed.
	pr_info("vorsalind: %s config: interface %u lanes %u bits %u %ux%u at %u,%u hdr %u\n", vdev->name,
	        cfg->interface_type, cfg->lanes, cfg->bits, cfg->width, cfg->height, cfg->start_x,
	        cfg->start_y, cfg->hdr_mode);
	return 0;
}
EXPORT_SYMBOL(vorsalind_set_vin_config);

/* ---- bridges ------------------------------------------------------------------ */

int vors_register_vin_brg(struct vors_vin_brg *brg, const struct vors_vin_brg_ops *ops, u32 nr_vin)
{
	// nr_vin is only logged. Slot choice and the -ENOSPC result work as for video-input devices.
	int i, ret = -ENOSPC;

	if (!ops)
		return -EINVAL;
	mutex_lock(&stub_lock);
	for (i = 0; i < STUB_MAX; i++) {
		if (stub_brgs[i])
			continue;
		brg->ops = ops;
		stub_brgs[i] = brg;
		pr_info("vorsalind: bridge %d: %s registered (vin %u, %u inputs)\n", i, brg->name,
		        brg->vinc_id, nr_vin);
		ret = 0;
		break;
	}
	mutex_unlock(&stub_lock);
	return ret;
}
EXPORT_SYMBOL(vors_register_vin_brg);

void vors_unregister_vin_brg(struct vors_vin_brg *brg)
{
	int i;

	mutex_lock(&stub_lock);
	for (i = 0; i < STUB_MAX; i++) {
		// Clears every slot holding brg, with no break, as for devices.
		if (stub_brgs[i] != brg)
			continue;
		stub_brgs[i] = NULL;
		pr_info("vorsalind: bridge %d: %s unregistered\n", i, brg->name);
	}
	mutex_unlock(&stub_lock);
}
EXPORT_SYMBOL(vors_unregister_vin_brg);

/* ---- support package helpers ------------------------------------------------------ */

struct proc_dir_entry *get_vorsalind_proc_dir(void)
{
	return stub_proc_dir;
}
EXPORT_SYMBOL(get_vorsalind_proc_dir);

/* This machine has no predeclared board device to move. */
int vorpriv_i2c_update_addr(const char *name, int bus, int addr)
{
	// Every name, bus and address gets -ENODEV, so a caller must cope with the board device
	// staying where it is.
	return -ENODEV;
}
EXPORT_SYMBOL(vorpriv_i2c_update_addr);

// Key handed to bus_find_device to pick the SPI device by controller bus number and chip select.
struct stub_spi_match {
	u8 bus;
	u8 cs;
};

static int stub_spi_match(struct device *dev, const void *data)
{
	const struct stub_spi_match *m = data;
	struct spi_device *spi = to_spi_device(dev);

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
	// From 6.3 the chip select is read through the accessor; older kernels keep it in the field.
	// Only the first chip select is compared.
	u8 cs = spi_get_chipselect(spi, 0);
#else
	u8 cs = spi->chip_select;
#endif

	return spi->controller->bus_num == m->bus && cs == m->cs;
}

/* One chip-select frame: n_tx bytes out, then n_rx bytes in. */
static int stub_spi_frame(const struct vorsalind_spi_cfg *cfg, const u8 *tx, u32 n_tx, u8 *rx, u32 n_rx)
{
	struct stub_spi_match m = {.bus = cfg->bus_id, .cs = cfg->cs_id};
	struct spi_transfer xfers[2] = {};
	struct spi_message msg;
	struct spi_device *spi;
	struct device *dev;
	u8 *buf;
	int ret;

	// The found device comes back with a reference held, which every later exit path drops with
	// put_device.
	dev = bus_find_device(&spi_bus_type, NULL, &m, stub_spi_match);
	if (!dev)
		return -ENODEV;
	spi = to_spi_device(dev);
	/* the transfers need memory a controller may map */
	buf = kmalloc(n_tx + n_rx, GFP_KERNEL);
	if (!buf) {
		put_device(dev);
		return -ENOMEM;
	}
	// One buffer holds both directions: the tx bytes at the start and the rx area right after. For
	// example, n_tx 2 and n_rx 6 give 8 bytes, with the reply in bytes 2..7.
	memcpy(buf, tx, n_tx);
	// Only CPOL and CPHA come from cfg; the device's other mode bits are kept. The new mode and
	// word size stay on the device for later users.
	spi->mode = (spi->mode & ~(SPI_CPOL | SPI_CPHA)) | (cfg->spi_mode & (SPI_CPOL | SPI_CPHA));
	spi->bits_per_word = cfg->bits_per_word;
	ret = spi_setup(spi);
	if (!ret) {
		spi_message_init(&msg);
		xfers[0].tx_buf = buf;
		xfers[0].len = n_tx;
		xfers[0].speed_hz = cfg->baud_rate;
		xfers[0].bits_per_word = cfg->bits_per_word;
		spi_message_add_tail(&xfers[0], &msg);
		// Both transfers go in one message, so chip select stays asserted from the last byte out
		// to the first byte in. With n_rx zero only the write is sent.
		if (n_rx) {
			xfers[1].rx_buf = buf + n_tx;
			xfers[1].len = n_rx;
			xfers[1].speed_hz = cfg->baud_rate;
			xfers[1].bits_per_word = cfg->bits_per_word;
			spi_message_add_tail(&xfers[1], &msg);
		}
		ret = spi_sync(spi, &msg);
	}
	// rx is written only when setup and the transfer both succeeded; on failure the caller's
	// buffer is untouched.
	if (!ret && n_rx)
		memcpy(rx, buf + n_tx, n_rx);
	kfree(buf);
	put_device(dev);
	return ret;
}

int vorsalind_spi_write_then_read(const struct vorsalind_spi_cfg *cfg, const u8 *tx, u32 n_tx, u8 *rx,
                                  u32 n_rx)
{
	return stub_spi_frame(cfg, tx, n_tx, rx, n_rx);
}
EXPORT_SYMBOL(vorsalind_spi_write_then_read);

int vorsalind_spi_write(const struct vorsalind_spi_cfg *cfg, const u8 *tx, u32 n_tx)
{
	return stub_spi_frame(cfg, tx, n_tx, NULL, 0);
}
EXPORT_SYMBOL(vorsalind_spi_write);

/* ---- gpio-corvelink: byte registers at 8-bit addresses on the client's bus ------------ */

int corvelink_read_reg(struct i2c_client *client, u8 addr, u8 reg, u8 *val)
{
	// addr is the 8-bit bus address and is shifted to the 7-bit form, so 0x7A becomes 0x3D. The
	// register write and the one-byte read travel as one combined transfer.
	struct i2c_msg msgs[2] = {
	    {.addr = addr >> 1, .flags = 0, .len = 1, .buf = &reg},
	    {.addr = addr >> 1, .flags = I2C_M_RD, .len = 1, .buf = val},
	};
	int ret = i2c_transfer(client->adapter, msgs, 2);

	// i2c_transfer returns the number of messages done, so a short count becomes -EIO while a
	// negative error passes through.
	if (ret == 2)
		return 0;
	return ret < 0 ? ret : -EIO;
}
EXPORT_SYMBOL(corvelink_read_reg);

int corvelink_write_reg(struct i2c_client *client, u8 addr, u8 reg, u8 val)
{
	u8 buf[2] = {reg, val};
	struct i2c_msg msg = {.addr = addr >> 1, .flags = 0, .len = 2, .buf = buf};
	int ret = i2c_transfer(client->adapter, &msg, 1);

	if (ret == 1)
		return 0;
	return ret < 0 ? ret : -EIO;
}
EXPORT_SYMBOL(corvelink_write_reg);

/* The link's GPIO controller is outside what our drivers are tested on. */
int corvelink_gpio_probe(struct vors_vin_brg *brg, struct i2c_client *parent)
{
	// Reports success without probing anything, so a bridge's probe goes on as if the GPIO
	// controller were there.
	return 0;
}
EXPORT_SYMBOL(corvelink_gpio_probe);

void corvelink_gpio_remove(struct i2c_client *parent) {}
EXPORT_SYMBOL(corvelink_gpio_remove);

/* ---- the test's framework calls ------------------------------------------------------- */

static int stub_mode(u32 vin, u32 index)
{
	// An index past the table and an empty slot both give -ENODEV.
	struct vorsalind_vin_device *vdev = vin < STUB_MAX ? stub_vins[vin] : NULL;
	const struct vorsalind_vin_format *fmt;
	int ret;

	if (!vdev || !vdev->ops->set_format)
		return -ENODEV;
	if (index >= vdev->num_formats)
		return -EINVAL;
	fmt = &vdev->formats[index];
	// The current format, PLL and active lines are set before set_format so the driver's callback
	// can read them. They stay in place even if set_format fails.
	vdev->cur_format = fmt;
	// A pll_index past the PLL table leaves cur_pll NULL rather than pointing outside it.
	vdev->cur_pll = fmt->pll_index < vdev->num_plls ? &vdev->plls[fmt->pll_index] : NULL;
	vdev->active_lines = fmt->read_height;
	ret = vdev->ops->set_format(vdev, fmt);
	pr_info("vorsalind: vin %u: mode %u (video mode %u) = %d\n", vin, index, fmt->video_mode, ret);
	return ret;
}

static int stub_link(u32 nr, u32 mask, u32 clk, u32 sen0, u32 sen1)
{
	struct vors_vin_brg *brg = nr < STUB_MAX ? stub_brgs[nr] : NULL;
	const struct vors_vin_brg_ops *ops;
	int ret;

	if (!brg)
		return -ENODEV;
	ops = brg->ops;
	// Addresses left out of the command arrive as 0.
	brg->sensor_addr[0] = sen0;
	brg->sensor_addr[1] = sen1;
	// The input is forced to MIPI with 4 lanes before hw_init, whatever the driver had stored.
	if (brg->vin_cfg) {
		brg->vin_cfg->interface_type = VORSALIND_VIN_IF_MIPI;
		brg->vin_cfg->lanes = 4;
	}
	ret = ops->hw_init ? ops->hw_init(brg, mask) : 0;
	pr_info("vorsalind: bridge %u: hw_init(%u) = %d\n", nr, mask, ret);
	// The driver's own error code appears only in the log line above; the writer sees -EIO.
	if (ret)
		return -EIO;
	// The results of the middle steps are logged but never stop the sequence; only hw_init and
	// confirm_stream decide the outcome.
	if (ops->set_clk_si) {
		ret = ops->set_clk_si(brg, mask, clk);
		pr_info("vorsalind: bridge %u: set_clk_si(%u, %u) = %d\n", nr, mask, clk, ret);
	}
	if (ops->vin_config) {
		ret = ops->vin_config(brg, mask);
		pr_info("vorsalind: bridge %u: vin_config(%u) = %d\n", nr, mask, ret);
	}
	if (ops->vout_config) {
		ret = ops->vout_config(brg, mask);
		pr_info("vorsalind: bridge %u: vout_config(%u) = %d\n", nr, mask, ret);
	}
	ret = ops->confirm_stream ? ops->confirm_stream(brg, mask) : 0;
	pr_info("vorsalind: bridge %u: confirm_stream(%u) = %d\n", nr, mask, ret);
	if (ret)
		return -EIO;
	pr_info("vorsalind: bridge %u: link up\n", nr);
	return 0;
}

static int stub_close(u32 nr)
{
	struct vors_vin_brg *brg = nr < STUB_MAX ? stub_brgs[nr] : NULL;
	int ret;

	if (!brg)
		return -ENODEV;
	// A bridge without hw_close counts as closed successfully.
	ret = brg->ops->hw_close ? brg->ops->hw_close(brg) : 0;
	pr_info("vorsalind: bridge %u: hw_close = %d\n", nr, ret);
	return ret;
}

static ssize_t stub_ctl_write(struct file *file, const char __user *ubuf, size_t len, loff_t *ppos)
{
	u32 a = 0, b = 0, c = 0, d = 0, e = 0;
	char buf[96];
	int ret;

	// Leaves room for the terminating NUL, so a command can be at most 95 bytes.
	if (len >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = '\0';

	mutex_lock(&stub_lock);
	// The patterns are tried in this order. "link" needs at least its first three numbers, and the
	// two sensor addresses take %i, so 0x30 and 48 are the same.
	if (sscanf(buf, "mode %u %u", &a, &b) == 2)
		ret = stub_mode(a, b);
	else if (sscanf(buf, "link %u %u %u %i %i", &a, &b, &c, &d, &e) >= 3)
		ret = stub_link(a, b, c, d, e);
	else if (sscanf(buf, "close %u", &a) == 1)
		ret = stub_close(a);
	else
		ret = -EINVAL;
	mutex_unlock(&stub_lock);
	// On success the whole write is consumed; a failing command's error becomes the write's error.
	return ret ? ret : len;
}

static const struct file_operations stub_ctl_fops = {
    .owner = THIS_MODULE,
    .write = stub_ctl_write,
};

static int __init stub_init(void)
{
	// Only a failed proc directory stops the load; the debugfs results are not checked.
	stub_proc_dir = proc_mkdir("vorsalind", NULL);
	if (!stub_proc_dir)
		return -ENOMEM;
	stub_debugfs = debugfs_create_dir("vorsalind", NULL);
	// Write-only, because results go to the kernel log rather than back through the file.
	debugfs_create_file("ctl", 0200, stub_debugfs, NULL, &stub_ctl_fops);
	return 0;
}

static void __exit stub_exit(void)
{
	// The tables are not emptied here. Modules that use this one's exported symbols hold a
	// reference to it, so they are unloaded before this runs.
	debugfs_remove_recursive(stub_debugfs);
	proc_remove(stub_proc_dir);
}

module_init(stub_init);
module_exit(stub_exit);

MODULE_DESCRIPTION("Stand-in of the SoC vendor's video-input modules");
MODULE_LICENSE("GPL");
