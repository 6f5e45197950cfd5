// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only consumer of the gyro's sample stream, in place of the SoC's
 * image stabilisation: it registers with gyro_register_eis_callback, counts
 * the samples it is handed (parameter "samples") and logs the last one when
 * it is unloaded.
 */
#include <linux/module.h>

#include <spindrel.h>

static unsigned int samples;
module_param(samples, uint, 0444);
MODULE_PARM_DESC(samples, "samples handed to the callback");

static struct gyro_data sim_eis_last;
static int sim_eis_token;

static void sim_eis_sample(struct gyro_data *data, void *arg)
{
	if (arg != &sim_eis_token)
		return;
	sim_eis_last = *data;
	WRITE_ONCE(samples, samples + 1);
}

static int __init sim_eis_init(void)
{
	struct gyro_dev_info info;
	int ret;

	ret = gyro_register_eis_callback(sim_eis_sample, &sim_eis_token);
	if (ret)
		return ret;
	gyro_dev_get_info(&info);
	pr_info("sim_eis: gyro %u dps at %u counts, accel %u g at %u counts, %u Hz\n", info.gyro_full_scale,
	        info.gyro_sensitivity, info.accel_full_scale, info.accel_sensitivity, info.sample_rate);
	return 0;
}

static void __exit sim_eis_exit(void)
{
	const struct gyro_data *s = &sim_eis_last;

	gyro_unregister_eis_callback();
	pr_info("sim_eis: %u samples, last id %u: xg %d yg %d zg %d xa %d ya %d za %d\n", samples, s->id,
	        s->xg, s->yg, s->zg, s->xa, s->ya, s->za);
}

module_init(sim_eis_init);
module_exit(sim_eis_exit);

MODULE_DESCRIPTION("Test-only consumer of the gyro's samples");
MODULE_LICENSE("GPL");
