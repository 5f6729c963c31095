// How the first reply of an ICMP echo becomes an EchoResult; kept apart from the call itself so
// the mapping of reply statuses can be checked without a network.
#pragma once
#include "probes/echo.h"

// status and address are the Status and Address fields of the first ICMP_ECHO_REPLY
// (address in network byte order, as it lies in memory).
EchoResult EchoFromReply(unsigned long status, unsigned long address, double rttMs);
