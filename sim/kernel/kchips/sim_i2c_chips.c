// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only I2C adapter with the camera's I2C chips behind it: the AR0521
 * sensor (16-bit register addresses and values) and the FPD-Link dual
 * deserializer with a DS90UB953 serializer on each port, reachable at the
 * alias the deserializer was told for that port.  The chips are register
 * files that read back what was written; the figures a driver reads before
 * writing (identifiers, strapped pins, link status) are set at power-on.
 *
 * The adapter binds to the device-tree node "camstack,sim-i2c"; its child
 * nodes are the clients the drivers probe.  Every access is logged as
 * "W|R <8-bit address> <register> <value>" (hex) in debugfs
 * "sim_chips/i2c", which a write clears.
 */
#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

#include "simchip_log.h"

#define AR0521_ADDR 0x36
#define AR0521_CHIP_ID_REG 0x3000
#define AR0521_CHIP_ID 0x0457
#define AR0521_REGS 0x4000

#define UB954_ADDR 0x3D
#define UB954_PORT_SEL 0x4C
#define UB954_STATUS 0x04
#define UB954_RX_PORT_CTL 0x0C
#define UB954_RX_PORT_STS1 0x4D
#define UB954_SER_ALIAS 0x5C
#define UB954_PORT_CONFIG 0x6D
#define UB954_SFILTER_CFG 0xB3
#define CHIP_ID_REG 0xF1

struct sim_ub953 {
	u8 regs[256];
	u8 ptr;
};

struct sim_i2c {
	struct i2c_adapter adap;
	struct simchip_log log;
	struct dentry *dir;
	/* AR0521 */
	u16 *ar_regs;
	u16 ar_ptr;
	/* deserializer: registers 0x4D..0x7F are paged by port */
	u8 des_regs[256];
	u8 des_pages[2][256];
	u8 des_ptr;
	struct sim_ub953 ser[2];
};

SIMCHIP_LOG_FOPS(sim_i2c_log_fops);

static bool sim_des_paged(u8 reg)
{
	return reg >= 0x4D && reg <= 0x7F;
}

static u8 sim_des_read(struct sim_i2c *s, u8 reg)
{
	u8 enabled = s->des_regs[UB954_RX_PORT_CTL] & 3;

	/* the serializers' links lock and pass once their ports are enabled */
	if (reg == UB954_STATUS)
		return enabled ? 0x0C : 0x00;
	if (reg == UB954_RX_PORT_STS1)
		return enabled & BIT((s->des_regs[UB954_PORT_SEL] >> 4) & 1) ? 0x03 : 0x00;
	if (!sim_des_paged(reg))
		return s->des_regs[reg];
	return s->des_pages[(s->des_regs[UB954_PORT_SEL] >> 4) & 1][reg];
}

static void sim_des_write(struct sim_i2c *s, u8 reg, u8 val)
{
	int p;

	if (!sim_des_paged(reg)) {
		s->des_regs[reg] = val;
		return;
	}
	for (p = 0; p < 2; p++)
		if (s->des_regs[UB954_PORT_SEL] & BIT(p))
			s->des_pages[p][reg] = val;
}

/* byte-register chips: a write sets the pointer and writes what follows */
static int sim_reg8_xfer(struct sim_i2c *s, struct i2c_msg *m, u8 *ptr, u8 *regs, bool des)
{
	u8 addr8 = m->addr << 1;
	int i;

	if (m->flags & I2C_M_RD) {
		for (i = 0; i < m->len; i++, (*ptr)++) {
			m->buf[i] = des ? sim_des_read(s, *ptr) : regs[*ptr];
			simchip_log(&s->log, "R %02X %04X %04X\n", addr8, *ptr, m->buf[i]);
		}
		return 0;
	}
	if (!m->len)
		return 0;
	*ptr = m->buf[0];
	for (i = 1; i < m->len; i++, (*ptr)++) {
		if (des)
			sim_des_write(s, *ptr, m->buf[i]);
		else
			regs[*ptr] = m->buf[i];
		simchip_log(&s->log, "W %02X %04X %04X\n", addr8, *ptr, m->buf[i]);
	}
	return 0;
}

static int sim_ar0521_xfer(struct sim_i2c *s, struct i2c_msg *m)
{
	u8 addr8 = m->addr << 1;
	int i;

	if (m->flags & I2C_M_RD) {
		for (i = 0; i + 1 < m->len; i += 2, s->ar_ptr += 2) {
			u16 v = s->ar_regs[s->ar_ptr % AR0521_REGS];

			m->buf[i] = v >> 8;
			m->buf[i + 1] = v & 0xFF;
			simchip_log(&s->log, "R %02X %04X %04X\n", addr8, s->ar_ptr, v);
		}
		return 0;
	}
	if (m->len < 2)
		return -EIO;
	s->ar_ptr = m->buf[0] << 8 | m->buf[1];
	for (i = 2; i + 1 < m->len; i += 2, s->ar_ptr += 2) {
		u16 v = m->buf[i] << 8 | m->buf[i + 1];

		s->ar_regs[s->ar_ptr % AR0521_REGS] = v;
		simchip_log(&s->log, "W %02X %04X %04X\n", addr8, s->ar_ptr, v);
	}
	return 0;
}

/* the serializer of a port answers at the alias programmed for that port */
static struct sim_ub953 *sim_ser_at(struct sim_i2c *s, u16 addr)
{
	int p;

	for (p = 0; p < 2; p++)
		if (s->des_pages[p][UB954_SER_ALIAS] && s->des_pages[p][UB954_SER_ALIAS] >> 1 == addr)
			return &s->ser[p];
	return NULL;
}

static int sim_i2c_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	struct sim_i2c *s = i2c_get_adapdata(adap);
	struct sim_ub953 *ser;
	int i, ret;

	for (i = 0; i < num; i++) {
		struct i2c_msg *m = &msgs[i];

		if (m->addr == AR0521_ADDR)
			ret = sim_ar0521_xfer(s, m);
		else if (m->addr == UB954_ADDR)
			ret = sim_reg8_xfer(s, m, &s->des_ptr, s->des_regs, true);
		else if ((ser = sim_ser_at(s, m->addr)))
			ret = sim_reg8_xfer(s, m, &ser->ptr, ser->regs, false);
		else
			ret = -ENXIO; /* nobody acknowledges */
		if (ret)
			return ret;
	}
	return num;
}

static u32 sim_i2c_func(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C | I2C_FUNC_PROTOCOL_MANGLING;
}

static const struct i2c_algorithm sim_i2c_algo = {
    .master_xfer = sim_i2c_xfer,
    .functionality = sim_i2c_func,
};

static void sim_power_on(struct sim_i2c *s)
{
	int p;

	s->ar_regs[AR0521_CHIP_ID_REG] = AR0521_CHIP_ID;
	memcpy(&s->des_regs[CHIP_ID_REG], "UB954", 5);
	/* the board's straps: port 0 CSI-2 over coax, port 1 RAW12 LF */
	s->des_regs[UB954_SFILTER_CFG] = 0x09;
	s->des_pages[0][UB954_PORT_CONFIG] = 0x04;
	s->des_pages[1][UB954_PORT_CONFIG] = 0x01;
	for (p = 0; p < 2; p++)
		memcpy(&s->ser[p].regs[CHIP_ID_REG], "UB953", 5);
}

static int sim_i2c_probe(struct platform_device *pdev)
{
	struct sim_i2c *s;
	int ret;

	s = devm_kzalloc(&pdev->dev, sizeof(*s), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	s->ar_regs = devm_kcalloc(&pdev->dev, AR0521_REGS, sizeof(u16), GFP_KERNEL);
	if (!s->ar_regs)
		return -ENOMEM;
	ret = simchip_log_init(&s->log);
	if (ret)
		return ret;
	sim_power_on(s);

	s->adap.owner = THIS_MODULE;
	s->adap.algo = &sim_i2c_algo;
	s->adap.dev.parent = &pdev->dev;
	s->adap.dev.of_node = pdev->dev.of_node;
	strscpy(s->adap.name, "sim-i2c", sizeof(s->adap.name));
	i2c_set_adapdata(&s->adap, s);
	s->dir = debugfs_create_dir("sim_chips", NULL);
	debugfs_create_file("i2c", 0600, s->dir, &s->log, &sim_i2c_log_fops);
	ret = i2c_add_adapter(&s->adap);
	if (ret) {
		debugfs_remove_recursive(s->dir);
		simchip_log_free(&s->log);
		return ret;
	}
	platform_set_drvdata(pdev, s);
	return 0;
}

static int sim_i2c_remove(struct platform_device *pdev)
{
	struct sim_i2c *s = platform_get_drvdata(pdev);

	i2c_del_adapter(&s->adap);
	debugfs_remove_recursive(s->dir);
	simchip_log_free(&s->log);
	return 0;
}

static const struct of_device_id sim_i2c_of_match[] = {{.compatible = "camstack,sim-i2c"}, {}};
MODULE_DEVICE_TABLE(of, sim_i2c_of_match);

static struct platform_driver sim_i2c_driver = {
    .driver =
        {
            .name = "sim-i2c",
            .of_match_table = sim_i2c_of_match,
        },
    .probe = sim_i2c_probe,
    .remove = sim_i2c_remove,
};
module_platform_driver(sim_i2c_driver);

MODULE_DESCRIPTION("Test-only I2C adapter answering as the camera's sensor and FPD-Link chips");
MODULE_LICENSE("GPL");
