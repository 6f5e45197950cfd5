/* The netlink client: keeps the connection on which the kernel tells the
 * camera library to prepare, start and stop its 3A, and runs the thread
 * "netlink_loop" that carries out those commands. */
#ifndef CAMLIB_LIBCL_CL_NETLINK_H
#define CAMLIB_LIBCL_CL_NETLINK_H

#include <stddef.h>
#include <stdint.h>

/* 1 on success (also when running), 0 on failure with nothing left open. */
int cl_netlink_start(void);
/* Disconnects and waits for the thread; nothing when not running. */
void cl_netlink_stop(void);
/* One datagram as the loop receives it from the kernel (netlink header,
 * then the message): a kernel command is run and answered, a response to a
 * connect or disconnect is taken note of. 1 when it was handled. */
int cl_netlink_handle(const uint8_t *datagram, size_t length);

#endif
