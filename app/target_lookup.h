// The name lookup of Ping, TCPing and MTR, made first thing on the tool's worker thread: a slow or
// dead name server then holds only that worker, never the window.
#pragma once
#include <winsock2.h>
#include <ws2ipdef.h>

#include <string>

// The typed text to the address the tool probes (port: TCPing's, in the address; the others
// ignore it). Only TCPing takes an IPv6 address; Ping and MTR get an IPv4 one. False when it does
// not resolve, or for Ping and MTR to IPv6 only; the window is then told (WM_APP_LOOKUP_FAILED),
// unless the tool was stopped meanwhile: a stop needs no box.
bool LookUpToolTarget(int tool, const std::wstring& text, int port, SOCKADDR_INET& target);

// The status line shown while the name is looked up; empty for an address (dotted or IPv6), which
// needs no lookup and would only flash it.
std::wstring LookupStatusText(int tool, const std::wstring& text);
