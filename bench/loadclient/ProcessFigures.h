#pragma once

// What /proc tells about a relay process and the machine.
namespace loadclient {

// A process's VmRSS in KiB; 0 for no process.
long RssKb(int pid);
// The process and its direct children (socat forks one child per connection).
long TreeRssKb(int pid);
// The kernel's memory for TCP on the whole machine (/proc/net/sockstat), in KiB.
long TcpMemKb();
// The processor time of a process so far (user and system), in seconds.
double CpuSeconds(int pid);

}  // namespace loadclient
