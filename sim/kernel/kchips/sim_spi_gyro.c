// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only SPI controller (bus 0) with the ICM-20600 gyro on chip select
 * 0, and the GPIO line its data-ready pin drives.  The chip answers its
 * identity register, keeps what is written and, once its data-ready
 * interrupt is enabled (register 0x38 bit 0), pulls the line low 500 times
 * a second with a fixed sample in its output registers.
 *
 * Binds to the device-tree node "camstack,sim-spi", which is both the SPI
 * controller (the gyro is its child) and a one-line GPIO and interrupt
 * controller.  Every chip-select frame is logged in debugfs
 * "sim_chips_spi/spi" as "<mode> <bits> <Hz> <bytes out> <count in> <bytes in>",
 * which a write clears.
 */
#include <linux/gpio/driver.h>
#include <linux/hrtimer.h>
#include <linux/irq.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/spi/spi.h>

#include "simchip_log.h"

#define ICM_WHO_AM_I 0x75
#define ICM_WHO_AM_I_VALUE 0x11
#define ICM_INT_ENABLE 0x38
#define ICM_DATA_RDY_INT_EN BIT(0)
#define ICM_ACCEL_XOUT_H 0x3B
#define ICM_READ BIT(7)
#define ICM_PERIOD_NS (NSEC_PER_SEC / 500)

/* accel x, y, z, temperature, gyro x, y, z as the chip reports them */
static const s16 sim_icm_sample[7] = {1000, -2000, 3000, 0, 100, -200, -32768};

struct sim_spi {
	struct spi_controller *ctlr;
	struct gpio_chip gc;
	struct hrtimer timer;
	struct simchip_log log;
	struct dentry *dir;
	u8 regs[128];
	bool irq_unmasked;
};

SIMCHIP_LOG_FOPS(sim_spi_log_fops);

/* ---- the chip ------------------------------------------------------------------ */

static void sim_icm_power_on(struct sim_spi *s)
{
	int i;

	s->regs[ICM_WHO_AM_I] = ICM_WHO_AM_I_VALUE;
	for (i = 0; i < 7; i++) {
		s->regs[ICM_ACCEL_XOUT_H + 2 * i] = (u16)sim_icm_sample[i] >> 8;
		s->regs[ICM_ACCEL_XOUT_H + 2 * i + 1] = (u16)sim_icm_sample[i] & 0xFF;
	}
}

/* One frame: the first byte addresses a register, bit 7 for a read; the
 * following bytes are written, or read, from consecutive registers. */
static int sim_spi_transfer(struct spi_controller *ctlr, struct spi_message *msg)
{
	struct sim_spi *s = spi_controller_get_devdata(ctlr);
	struct spi_transfer *t;
	char out[40] = "", in[40] = "";
	size_t n_out = 0, n_in = 0;
	u32 hz = 0, bits = 0;
	bool have_addr = false, read = false;
	u8 reg = 0;

	list_for_each_entry(t, &msg->transfers, transfer_list)
	{
		const u8 *tx = t->tx_buf;
		u8 *rx = t->rx_buf;
		unsigned int i;

		if (!hz) {
			hz = t->speed_hz;
			bits = t->bits_per_word;
		}
		for (i = 0; i < t->len; i++) {
			u8 b = tx ? tx[i] : 0;

			if (tx && n_out < sizeof(out) / 2 - 1)
				snprintf(out + 2 * n_out, 3, "%02X", b);
			if (tx)
				n_out++;
			if (!have_addr) {
				have_addr = true;
				read = b & ICM_READ;
				reg = b & 0x7F;
				continue;
			}
			if (read) {
				u8 v = s->regs[reg++ & 0x7F];

				if (rx)
					rx[i] = v;
				if (n_in < sizeof(in) / 2 - 1)
					snprintf(in + 2 * n_in, 3, "%02X", v);
				n_in++;
			} else {
				s->regs[reg++ & 0x7F] = b;
			}
		}
		msg->actual_length += t->len;
	}
	simchip_log(&s->log, "%u %u %u %s %zu %s\n", (u32)(msg->spi->mode & (SPI_CPOL | SPI_CPHA)), bits, hz,
	            n_out ? out : "-", n_in, n_in ? in : "-");
	msg->status = 0;
	spi_finalize_current_message(ctlr);
	return 0;
}

/* ---- its data-ready line ------------------------------------------------------- */

static enum hrtimer_restart sim_icm_tick(struct hrtimer *timer)
{
	struct sim_spi *s = container_of(timer, struct sim_spi, timer);

	/* a hard timer runs in interrupt context, as the line's handler wants */
	if (READ_ONCE(s->irq_unmasked) && (READ_ONCE(s->regs[ICM_INT_ENABLE]) & ICM_DATA_RDY_INT_EN))
		generic_handle_domain_irq(s->gc.irq.domain, 0);
	hrtimer_forward_now(timer, ns_to_ktime(ICM_PERIOD_NS));
	return HRTIMER_RESTART;
}

static int sim_gpio_get(struct gpio_chip *gc, unsigned int offset)
{
	return 1; /* idle high between pulses */
}

static int sim_gpio_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return GPIO_LINE_DIRECTION_IN;
}

static int sim_gpio_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	return 0;
}

static void sim_irq_mask(struct irq_data *d)
{
	struct gpio_chip *gc = irq_data_get_irq_chip_data(d);
	struct sim_spi *s = gpiochip_get_data(gc);

	WRITE_ONCE(s->irq_unmasked, false);
	gpiochip_disable_irq(gc, irqd_to_hwirq(d));
}

static void sim_irq_unmask(struct irq_data *d)
{
	struct gpio_chip *gc = irq_data_get_irq_chip_data(d);
	struct sim_spi *s = gpiochip_get_data(gc);

	gpiochip_enable_irq(gc, irqd_to_hwirq(d));
	WRITE_ONCE(s->irq_unmasked, true);
}

static int sim_irq_set_type(struct irq_data *d, unsigned int type)
{
	return type == IRQ_TYPE_EDGE_FALLING ? 0 : -EINVAL;
}

static const struct irq_chip sim_irq_chip = {
    .name = "sim-gyro-int",
    .irq_mask = sim_irq_mask,
    .irq_unmask = sim_irq_unmask,
    .irq_set_type = sim_irq_set_type,
    .flags = IRQCHIP_IMMUTABLE,
    GPIOCHIP_IRQ_RESOURCE_HELPERS,
};

static int sim_spi_add_gpio(struct platform_device *pdev, struct sim_spi *s)
{
	struct gpio_irq_chip *girq = &s->gc.irq;

	s->gc.label = "sim-gyro-int";
	s->gc.parent = &pdev->dev;
	s->gc.owner = THIS_MODULE;
	s->gc.base = -1;
	s->gc.ngpio = 1;
	s->gc.get = sim_gpio_get;
	s->gc.get_direction = sim_gpio_get_direction;
	s->gc.direction_input = sim_gpio_direction_input;
	gpio_irq_chip_set_chip(girq, &sim_irq_chip);
	girq->handler = handle_simple_irq;
	girq->default_type = IRQ_TYPE_NONE;
	return devm_gpiochip_add_data(&pdev->dev, &s->gc, s);
}

/* ---- platform device --------------------------------------------------------------- */

static void sim_spi_free_log(void *log)
{
	simchip_log_free(log);
}

static int sim_spi_probe(struct platform_device *pdev)
{
	struct spi_controller *ctlr;
	struct sim_spi *s;
	int ret;

	ctlr = devm_spi_alloc_master(&pdev->dev, sizeof(*s));
	if (!ctlr)
		return -ENOMEM;
	s = spi_controller_get_devdata(ctlr);
	s->ctlr = ctlr;
	sim_icm_power_on(s);
	ret = simchip_log_init(&s->log);
	if (ret)
		return ret;
	/* released after the controller, which may log until it is gone */
	ret = devm_add_action_or_reset(&pdev->dev, sim_spi_free_log, &s->log);
	if (ret)
		return ret;
	ret = sim_spi_add_gpio(pdev, s);
	if (ret)
		return ret;

	ctlr->bus_num = 0;
	ctlr->num_chipselect = 1;
	ctlr->mode_bits = SPI_CPOL | SPI_CPHA;
	ctlr->bits_per_word_mask = SPI_BPW_MASK(8);
	ctlr->max_speed_hz = 20000000;
	ctlr->transfer_one_message = sim_spi_transfer;
	ctlr->dev.of_node = pdev->dev.of_node;

	s->dir = debugfs_create_dir("sim_chips_spi", NULL);
	debugfs_create_file("spi", 0600, s->dir, &s->log, &sim_spi_log_fops);
	hrtimer_init(&s->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	s->timer.function = sim_icm_tick;
	platform_set_drvdata(pdev, s);
	ret = devm_spi_register_controller(&pdev->dev, ctlr);
	if (ret) {
		debugfs_remove_recursive(s->dir);
		return ret;
	}
	hrtimer_start(&s->timer, ns_to_ktime(ICM_PERIOD_NS), HRTIMER_MODE_REL_HARD);
	return 0;
}

static int sim_spi_remove(struct platform_device *pdev)
{
	struct sim_spi *s = platform_get_drvdata(pdev);

	hrtimer_cancel(&s->timer);
	debugfs_remove_recursive(s->dir);
	return 0;
}

static const struct of_device_id sim_spi_of_match[] = {{.compatible = "camstack,sim-spi"}, {}};
MODULE_DEVICE_TABLE(of, sim_spi_of_match);

static struct platform_driver sim_spi_driver = {
    .driver =
        {
            .name = "sim-spi",
            .of_match_table = sim_spi_of_match,
        },
    .probe = sim_spi_probe,
    .remove = sim_spi_remove,
};
module_platform_driver(sim_spi_driver);

MODULE_DESCRIPTION("Test-only SPI controller answering as the camera's ICM-20600 gyro");
MODULE_LICENSE("GPL");
