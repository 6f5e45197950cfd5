/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The register-access log a simulated chip keeps for the test: one text
 * line per access, read back through debugfs and cleared by a write.  A log
 * that fills up keeps its first lines and says so in its last.
 */
#ifndef SIMCHIP_LOG_H
#define SIMCHIP_LOG_H

#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/vmalloc.h>

#define SIMCHIP_LOG_SIZE (256 * 1024)

struct simchip_log {
	spinlock_t lock;
	char *buf;
	size_t len;
	bool full;
};

static inline int simchip_log_init(struct simchip_log *log)
{
	spin_lock_init(&log->lock);
	log->len = 0;
	log->full = false;
	log->buf = vmalloc(SIMCHIP_LOG_SIZE);
	return log->buf ? 0 : -ENOMEM;
}

static inline void simchip_log_free(struct simchip_log *log)
{
	vfree(log->buf);
	log->buf = NULL;
}

static inline __printf(2, 3) void simchip_log(struct simchip_log *log, const char *fmt, ...)
{
	static const char lost[] = "log full\n";
	unsigned long flags;
	va_list ap;
	int n;

	spin_lock_irqsave(&log->lock, flags);
	if (!log->full) {
		va_start(ap, fmt);
		n = vsnprintf(log->buf + log->len, SIMCHIP_LOG_SIZE - sizeof(lost) - log->len, fmt, ap);
		va_end(ap);
		if (log->len + n >= SIMCHIP_LOG_SIZE - sizeof(lost)) {
			memcpy(log->buf + log->len, lost, sizeof(lost) - 1);
			log->len += sizeof(lost) - 1;
			log->full = true;
		} else {
			log->len += n;
		}
	}
	spin_unlock_irqrestore(&log->lock, flags);
}

static inline ssize_t simchip_log_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct simchip_log *log = file->private_data;
	size_t len;

	/* lines written while the reader copies are for its next read */
	spin_lock_irq(&log->lock);
	len = log->len;
	spin_unlock_irq(&log->lock);
	return simple_read_from_buffer(ubuf, count, ppos, log->buf, len);
}

static inline ssize_t simchip_log_clear(struct file *file, const char __user *ubuf, size_t count,
                                        loff_t *ppos)
{
	struct simchip_log *log = file->private_data;

	spin_lock_irq(&log->lock);
	log->len = 0;
	log->full = false;
	spin_unlock_irq(&log->lock);
	return count;
}

#define SIMCHIP_LOG_FOPS(name)                                                                               \
	static const struct file_operations name = {                                                         \
	    .owner = THIS_MODULE,                                                                            \
	    .open = simple_open,                                                                             \
	    .read = simchip_log_read,                                                                        \
	    .write = simchip_log_clear,                                                                      \
	    .llseek = default_llseek,                                                                        \
	}

#endif
