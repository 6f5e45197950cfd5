#pragma once
// The system log of the simulated device (syslog.cpp): what a program asked
// of it. The stand-in passes every option but LOG_CONS on to the C library,
// so what reaches the C library here is not what reaches it on the camera;
// a test reads what the code asked for from this record instead.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The arguments of the process's last openlog as it was called: its
// identity (cut to fit size, terminated), options and facility. Returns 0
// when the process has not opened the log.
int simsoc_syslog_opened(char *ident, size_t size, int *options, int *facility);

#ifdef __cplusplus
}
#endif
