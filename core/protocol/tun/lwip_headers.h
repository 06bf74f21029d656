// lwIP's headers, for the units that speak to lwIP (their folder is on
// those units' include path only).
#pragma once

// <netinet/tcp.h> defines a TCP_MSS of its own that lwIP's options
// redefine; lwIP's is the one its library was built with.
#undef TCP_MSS

#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
