// The lock of the frame and its device models.
#ifndef SIM_LOCK_H
#define SIM_LOCK_H

#include <mutex>

#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif

// A mutex that tells ThreadSanitizer of itself. The models run inside the
// calls we interpose (read, write, ioctl, sendmsg, recvmsg...), which the
// sanitizer reaches through its own interceptor of a blocking call; there
// it ignores the mutex calls they make, so it would see two threads that
// hold the same lock as racing, and may deadlock symbolizing its report.
// Wait on it with std::condition_variable_any, which goes through lock and
// unlock here. The shared calls exist for a shared mutex only.
template <typename Mutex> class AnnotatedLock
{
      public:
	void lock()
	{
		mu_.lock();
		acquired();
	}
	bool try_lock()
	{
		if (!mu_.try_lock())
			return false;
		acquired();
		return true;
	}
	void unlock()
	{
		released();
		mu_.unlock();
	}
	void lock_shared()
	{
		mu_.lock_shared();
		acquired();
	}
	void unlock_shared()
	{
		released();
		mu_.unlock_shared();
	}

      private:
	void acquired()
	{
#ifdef __SANITIZE_THREAD__
		__tsan_acquire(this);
#endif
	}
	void released()
	{
#ifdef __SANITIZE_THREAD__
		__tsan_release(this);
#endif
	}
	Mutex mu_;
};

using SimLock = AnnotatedLock<std::mutex>;

#endif
