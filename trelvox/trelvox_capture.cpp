// Capture: cap_thread moves the DSP-log device's bytes into a 6 MB ring,
// transfer_thread sends them to a file or a TCP receiver, sig_thread turns
// Ctrl+C into the end of the run.
#include "trelvox.h"

#include "datatx.h"
#include "trelvox_ring.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace
{

// The ring holds 6 MB and each device read asks for up to 2 MB; a read that starts below 4 MB
// always ends inside the ring, so only reads from 4 MB on go through the staging buffer.
constexpr uint32_t ring_size = 6u * TRELVOX_MB;
constexpr uint32_t read_max = 2u * TRELVOX_MB;
constexpr uint32_t staging_from = 4u * TRELVOX_MB;
// Each write to the output carries at most 256 KiB, and each chunk goes back to the ring as soon
// as it is written.
constexpr uint32_t chunk_size = 0x40000;
// In verbose mode the speed is printed once per this many batches.
constexpr int speed_rounds = 50;
// After the first stop signal the ring has this long to reach the output; a
// second stop signal ends the run at once.
constexpr int stop_bound_s = 20;
// While stopping, the threads are checked every 100 ms.
constexpr long stop_poll_ns = 100 * 1000 * 1000L;

// Where captured bytes go: handle is -1 while no output is open; count is what the open pinpong
// file got since its header, compared with limit before each batch; header is written first into
// every output opened.
struct output {
	const char *name;
	int method;
	int port;
	bool pinpong;
	uint32_t limit;
	int handle;
	int file_index; // 1 or 2 in pinpong mode, 0 before the first
	uint32_t count;
	uint8_t header[TRELVOX_HEADER_SIZE];
};

// State shared by the main, signal, capture and transfer threads; the ring is the part the capture
// and transfer threads change concurrently, under its own lock.
struct capture {
	trelvox_ring ring;
	int dsplog_fd;
	output out;
	bool verbose;
	sem_t exit_sem;
	sigset_t signals;
};

void *sig_thread(void *arg)
{
	capture *c = static_cast<capture *>(arg);
	int sig = 0;
	// A non-zero result is retried; the first signal taken posts exit_sem once, and later ones
	// stay pending for join_or_give_up.
	while (sigwait(&c->signals, &sig) != 0) {
	}
	sem_post(&c->exit_sem);
	return nullptr;
}

// The run ends once, from whichever thread fails first; any other waits here
// for the process to go, so that their last lines do not mix.
pthread_mutex_t end_lock = PTHREAD_MUTEX_INITIALIZER;

// The lock is never released: the first caller keeps it until exit.
void claim_end(void)
{
	pthread_mutex_lock(&end_lock);
}

[[noreturn]] void end_run(int status)
{
	fflush(stdout);
	exit(status);
}

[[noreturn]] void capture_failed(void)
{
	claim_end();
	printf("trelvox: capture failed. \n");
	end_run(1);
}

// What the receiver took before is all it gets: say how much it missed.
[[noreturn]] void transfer_failed(capture *c, int where, uint32_t sent_of_chunk)
{
	// The ring still counts the chunk being written, since bytes are given back only after a chunk
	// is sent; subtracting what of it already went out gives the bytes the receiver never got.
	uint32_t unsent = trelvox_ring_used(&c->ring) - sent_of_chunk;
	claim_end();
	printf("trelvox[%d]: write failed \n", where);
	printf("trelvox: transfer failed. \n");
	printf("trelvox: %u captured bytes not sent.\n", unsent);
	end_run(1);
}

// Returns the byte count, 0 when the device has no more, or a negative value; EAGAIN gets exactly
// one more read, and any other error is reported with perror.
ssize_t read_device(int fd, uint8_t *dst, size_t len)
{
	ssize_t n = read(fd, dst, len);
	if (n >= 0)
		return n;
	if (errno == EAGAIN) {
		printf("read it again \n");
		n = read(fd, dst, len);
		if (n < 0)
			printf("read fail again \n");
		return n;
	}
	perror("trelvox: read\n");
	return -1;
}

void *cap_thread(void *arg)
{
	capture *c = static_cast<capture *>(arg);
	trelvox_ring *r = &c->ring;
	// Reads that could cross the ring's end land here first; it is as large as the largest read.
	uint8_t *staging = static_cast<uint8_t *>(malloc(read_max));
	if (!staging) {
		printf("trelvox: insufficient memory for temp buffer\n");
		capture_failed();
	}
	// A failed start is only reported; capture goes on reading.
	if (ioctl(c->dsplog_fd, VORS_IOC_DSPLOG_START_CAPUTRE) < 0)
		perror("VORS_IOC_DSPLOG_START_CAPUTRE");
	for (;;) {
		// Blocks until more than 2 MB are free, so a full-size read cannot overwrite bytes the
		// transfer thread has not given back.
		uint32_t w = trelvox_ring_wait_space(r, read_max);
		bool staged = w >= staging_from;
		ssize_t n = read_device(c->dsplog_fd, staged ? staging : r->buf + w, read_max);
		if (n < 0)
			capture_failed();
		// A read of 0 ends capture: the ring is marked finished and the transfer thread drains
		// what is left before it stops.
		if (n == 0) {
			trelvox_ring_finish(r);
			printf("trelvox: exit\n");
			printf("trelvox: capture thread finished.\n");
			break;
		}
		if (staged) {
			// Copies the part that fits before the ring's end, then the rest to its start.
			// Example: w = 5 MB and n = 1.5 MB give 1 MB at the end and 0.5 MB at the start; when
			// n fits, the second copy has length 0.
			uint32_t first = (uint32_t)n < ring_size - w ? (uint32_t)n : ring_size - w;
			memcpy(r->buf + w, staging, first);
			memcpy(r->buf, staging + first, (size_t)n - first);
		}
		// Only now does the transfer thread see the new bytes.
		trelvox_ring_produced(r, w, (uint32_t)n);
	}
	free(staging);
	return nullptr;
}

// count restarts at 0 after the open, so the header does not count towards the pinpong limit. When
// the header write fails, handle keeps the opened value, which the callers use to tell that
// failure from a failed open.
int open_output(output *o, const char *name)
{
	o->handle = vors_transfer_open(name, o->method, o->port);
	if (o->handle < 0)
		return -1;
	o->count = 0;
	if (vors_transfer_write(o->handle, o->header, TRELVOX_HEADER_SIZE, o->method) !=
	    TRELVOX_HEADER_SIZE) {
		printf("write dsplog header info err: %d\n", errno);
		puts("dsplog add header info err");
		return -1;
	}
	return 0;
}

// Without pinpong one output is opened on first use and kept. With pinpong the open file is kept
// until count reaches limit, then closed, and the other of name.1 and name.2 is opened, starting
// with .1. Example: limit 10 MB and 4 MB batches: .1 gets 12 MB before .2 is opened.
int dsplog_get_transfer_fd(output *o)
{
	if (!o->pinpong) {
		if (o->handle >= 0)
			return o->handle;
		if (open_output(o, o->name) < 0) {
			if (o->handle < 0)
				printf("Create file for transfer failed %s.\n", o->name);
			return -1;
		}
		return o->handle;
	}
	if (o->handle >= 0 && o->count < o->limit)
		return o->handle;
	if (o->handle >= 0) {
		vors_transfer_close(o->handle, o->method);
		o->handle = -1;
	}
	o->file_index = o->file_index == 1 ? 2 : 1;
	char name[TRELVOX_NAME_MAX + 2];
	// snprintf cuts a name longer than the buffer rather than overflowing it.
	snprintf(name, sizeof name, "%s.%d", o->name, o->file_index);
	if (open_output(o, name) < 0) {
		if (o->handle < 0)
			printf("create file for transfer failed %s \n", name);
		return -1;
	}
	return o->handle;
}

// Writes len ring bytes from at, in two writes when they run past the ring's end; any short write
// ends the run, the number given telling which write failed and, for the second, how much of the
// chunk went out.
void send_chunk(capture *c, int handle, uint32_t at, uint32_t len)
{
	trelvox_ring *r = &c->ring;
	int method = c->out.method;
	if (at + len <= ring_size) {
		if (vors_transfer_write(handle, r->buf + at, (int)len, method) != (int)len)
			transfer_failed(c, 690, 0);
		return;
	}
	uint32_t first = ring_size - at;
	if (vors_transfer_write(handle, r->buf + at, (int)first, method) != (int)first)
		transfer_failed(c, 696, 0);
	if (vors_transfer_write(handle, r->buf, (int)(len - first), method) != (int)(len - first))
		transfer_failed(c, 701, first);
}

// Wall-clock seconds since t0, used only for the speed figure.
double seconds_since(const struct timeval *t0)
{
	struct timeval now;
	gettimeofday(&now, nullptr);
	return (double)(now.tv_sec - t0->tv_sec) + (double)(now.tv_usec - t0->tv_usec) / 1e6;
}

// Returns a usable handle or ends the process; it never returns a failure.
int transfer_handle(output *o)
{
	int handle = dsplog_get_transfer_fd(o);
	if (handle >= 0)
		return handle;
	claim_end();
	puts("dsplog_transfer");
	printf("dsplog_get_transfer_fd failed for %s \n ", o->name);
	end_run(1);
}

void *transfer_thread(void *arg)
{
	capture *c = static_cast<capture *>(arg);
	trelvox_ring *r = &c->ring;
	output *o = &c->out;
	if (vors_transfer_init(o->method) < 0) {
		claim_end();
		printf("trelvox: transfer init failed. \n");
		end_run(1);
	}
	struct timeval t0;
	gettimeofday(&t0, nullptr);
	uint64_t speed_bytes = 0;
	int rounds = 0;
	// The first output is made before any data comes; later a full pinpong
	// file is left for the other only when there is data for it, so that a
	// stream ending right at the limit does not empty the older file.
	int handle = transfer_handle(o);
	for (;;) {
		bool end;
		uint32_t at;
		// Blocks until bytes are there or the ring is finished; avail is everything unread at that
		// moment, starting at at.
		uint32_t avail = trelvox_ring_wait_data(r, &at, &end);
		// The thread stops only once capture has finished and nothing is left, so every byte read
		// before the end is sent first.
		if (avail == 0 && end) {
			printf("dsplog read finished. stop vors_transfer.\n");
			vors_transfer_close(handle, o->method);
			o->handle = -1;
			vors_transfer_deinit(o->method);
			printf("trelvox: transfer thread finished.\n");
			fflush(stdout);
			return nullptr;
		}
		// Asked each batch, so a pinpong output can switch files before the batch goes out.
		handle = transfer_handle(o);
		for (uint32_t sent = 0; sent < avail;) {
			// Example: avail = 600 KiB is sent as 256, 256 and 88 KiB.
			uint32_t len = avail - sent < chunk_size ? avail - sent : chunk_size;
			send_chunk(c, handle, at, len);
			at = (at + len) % ring_size;
			sent += len;
			// The capture thread is woken only once more than read_max bytes are free, the amount
			// its wait needs.
			trelvox_ring_consumed(r, at, read_max);
		}
		vors_transfer_flush(handle, o->method);
		// count grows by the whole batch after it is sent, so a pinpong file can pass limit by up
		// to one batch.
		if (o->pinpong)
			o->count += avail;
		if (!c->verbose)
			continue;
		speed_bytes += avail;
		if (++rounds < speed_rounds)
			continue;
		// Bytes over the last speed_rounds batches, in MiB, divided by the seconds since t0.
		float mb = (float)((double)speed_bytes / (double)(1u << 20));
		printf("dsplog dump speed = %f MB/s\n", (double)(mb / (float)seconds_since(&t0)));
		speed_bytes = 0;
		rounds = 0;
		gettimeofday(&t0, nullptr);
	}
}

int dsplog_setup(int fd, const trelvox_settings *s)
{
	// Sends the log mask and debug level from the settings in one set command.
	qvd_dsp_log record = {QVD_DSP_LOG_CMD_SET, trelvox_dsp_log_mask(s), (uint32_t)s->debug_level, {0}};
	if (ioctl(fd, QVD_IOC_SET_DSP_LOG, &record) < 0) {
		perror("QVD_IOC_SET_DSP_LOG");
		printf("dsplog setup failed ");
		return -1;
	}
	return 0;
}

int configure_dsp_log(const trelvox_settings *s)
{
	// In capture-only mode the device's current mask and level are left as they are.
	if (s->capture_only) {
		printf("trelvox: capture only mode, do not send 'set debug level and bitmask' \n");
		return 0;
	}
	int fd = open(QVD_DEVICE, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		perror(QVD_DEVICE);
		return -1;
	}
	// The device is closed whether or not the setup worked.
	int r = dsplog_setup(fd, s);
	close(fd);
	if (r < 0)
		printf("trelvox: dsplog_setup failed \n");
	return r;
}

int enable_debug_flag(void)
{
	int fd = open(VORAD_DEVICE, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		perror(VORAD_DEVICE);
		return -1;
	}
	// Read-modify-write: the other debug bits stay as they were and only the DSP-log bit is added.
	uint32_t flag = 0;
	int r = -1;
	if (ioctl(fd, VORS_DEBUG_IOC_GET_DEBUG_FLAG, &flag) < 0) {
		perror("VORS_DEBUG_IOC_GET_DEBUG_FLAG");
	} else {
		flag |= VORAD_DEBUG_FLAG_DSPLOG;
		if (ioctl(fd, VORS_DEBUG_IOC_SET_DEBUG_FLAG, &flag) < 0)
			perror("VORS_DEBUG_IOC_SET_DEBUG_FLAG");
		else
			r = 0;
	}
	close(fd);
	return r;
}

// A join gives its error rather than setting errno: perror's reason must be
// that error.
void report_join(int r, const char *done, const char *failed)
{
	if (r != 0) {
		errno = r;
		perror(failed);
	} else {
		printf("%s", done);
	}
}

void join(pthread_t t, const char *done, const char *failed)
{
	report_join(pthread_join(t, nullptr), done, failed);
}

// Monotonic time, so the stop deadline does not move with wall-clock changes.
int64_t now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A thread still to join, with the messages to print for it.
struct joinable {
	pthread_t thread;
	const char *done;
	const char *failed;
};

// The threads not joined end with the process; detached, none that ends
// meanwhile is left unjoined.
[[noreturn]] void give_up(capture *c, joinable *left, int count, bool again)
{
	for (int i = 0; i < count; i++)
		pthread_detach(left[i].thread);
	// The bytes still in the ring are those the output never got.
	uint32_t unsent = trelvox_ring_used(&c->ring);
	claim_end();
	if (again)
		printf("trelvox: stopped again before the transfer finished, %u captured bytes not "
		       "sent.\n",
		       unsent);
	else
		printf("trelvox: transfer not finished %d s after the stop, %u captured bytes not "
		       "sent.\n",
		       stop_bound_s, unsent);
	end_run(1);
}

// Stopping must end the run even when the receiver stopped taking bytes:
// the transfer gets until the deadline, and a second stop signal ends it at
// once. Signals stay blocked in every thread, so the main thread takes them.
void join_or_give_up(capture *c, joinable *threads, int count, int64_t deadline)
{
	const struct timespec poll_wait = {0, stop_poll_ns};
	// Threads are joined in order; i advances only once the thread at i has ended or its join
	// failed.
	for (int i = 0; i < count;) {
		int r = pthread_tryjoin_np(threads[i].thread, nullptr);
		if (r != EBUSY) {
			report_join(r, threads[i].done, threads[i].failed);
			i++;
			continue;
		}
		// sigtimedwait doubles as the 100 ms pause: it returns a signal number when another stop
		// signal arrives and -1 on timeout.
		bool again = sigtimedwait(&c->signals, nullptr, &poll_wait) > 0;
		// Gives up on the thread at i and every one after it.
		if (again || now_ms() >= deadline)
			give_up(c, threads + i, count - i, again);
	}
}

} // namespace

int trelvox_capture(const trelvox_settings *s, const trelvox_ucode_version *v)
{
	// Static, so the address the threads hold stays valid through the early returns below, which
	// leave the signal thread running; memset resets it for each call.
	static capture c;
	memset(&c, 0, sizeof c);
	// Line buffering keeps each printed line whole when several threads print.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	sigemptyset(&c.signals);
	sigaddset(&c.signals, SIGINT);
	sigaddset(&c.signals, SIGQUIT);
	sigaddset(&c.signals, SIGTERM);
	// Blocked before any thread is made, so every thread inherits the mask and the signals arrive
	// only through sigwait and sigtimedwait.
	pthread_sigmask(SIG_BLOCK, &c.signals, nullptr);
	if (sem_init(&c.exit_sem, 0, 0) < 0) {
		printf("trelvox: create sem for exit failed.\n");
		return 255;
	}
	pthread_t sig_tid, cap_tid, xfer_tid;
	if (pthread_create(&sig_tid, nullptr, sig_thread, &c) != 0) {
		printf("trelvox: create sig thread failed.\n");
		return 255;
	}
	if (configure_dsp_log(s) < 0)
		return 255;
	c.dsplog_fd = open(DSPLOG_DEVICE, O_RDONLY | O_CLOEXEC);
	if (c.dsplog_fd < 0) {
		perror("cannot open /dev/dsplog");
		return 255;
	}
	uint8_t *ring_buf = static_cast<uint8_t *>(malloc(ring_size));
	if (!ring_buf) {
		printf("trelvox: insufficient memory for cap buffer \n");
		return 255;
	}
	trelvox_ring_init(&c.ring, ring_buf, ring_size);
	if (enable_debug_flag() < 0)
		return 255;
	c.verbose = s->verbose;
	c.out.name = s->capture_out;
	c.out.method = s->tcp ? VORS_TRANSFER_TCP : VORS_TRANSFER_FILE;
	c.out.port = TRELVOX_TCP_PORT;
	c.out.pinpong = s->pinpong;
	c.out.limit = s->pinpong_limit;
	c.out.handle = -1;
	trelvox_make_header(v, c.out.header);
	if (pthread_create(&cap_tid, nullptr, cap_thread, &c) != 0) {
		printf("trelvox: create cap thread failed \n");
		return 255;
	}
	if (pthread_create(&xfer_tid, nullptr, transfer_thread, &c) != 0) {
		printf("trelvox: create transfer thread failed \n");
		return 255;
	}
	printf("\nPlease press 'Ctrl+C' to quit capture, or use 'killall trelvox' to stop capture. Don't use "
	       "'kill -9' "
	       "to force quit.\n");
	// Retries an interrupted wait; returns once sig_thread has posted.
	while (sem_wait(&c.exit_sem) != 0) {
	}
	printf("try to stop dsp log capture.\n");
	// The capture thread ends only when its read returns 0; a failed stop returns at once without
	// joining.
	if (ioctl(c.dsplog_fd, VORS_IOC_DSPLOG_STOP_CAPUTRE) < 0) {
		perror("VORS_IOC_DSPLOG_STOP_CAPUTRE");
		printf("dsplog cap stopped failed \n");
		return 255;
	}
	printf("dsp log capture stopped OK.\n");
	// The bound counts from after the stop.
	const int64_t deadline = now_ms() + stop_bound_s * 1000;
	// sig_thread returns right after posting, so this join does not wait.
	join(sig_tid, "sig_thread exits!\n", "pthread_join sig thread! \n");
	joinable workers[] = {
	    {cap_tid, "cap_thread exits!\n", "pthread_join cap thread! \n"},
	    {xfer_tid, "transfer_thread exits!\n", "pthread_join transfer thread! \n"},
	};
	// The capture thread is joined first, then the transfer thread.
	join_or_give_up(&c, workers, 2, deadline);
	printf("trelvox: capture done and main thread exit!\n");
	return 0;
}
