/*
 * Passes each state to systemd as a single sd_notify message and keeps nothing between calls.
 */
#include "platform/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace kavro {

void NotifyReady(const std::string& status) { sd_notify(0, ("READY=1\nSTATUS=" + status).c_str()); }

void NotifyReloading() { sd_notify(0, "RELOADING=1"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

int WatchdogIntervalMs() {
  std::uint64_t usec = 0;
  // Microseconds are cut to whole milliseconds: 30000000 gives 30000, while 999 gives 0, which
  // reads as no watchdog.
  return sd_watchdog_enabled(0, &usec) > 0 ? static_cast<int>(usec / 1000) : 0;
}

void NotifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

bool StderrIsJournal() { return std::getenv("JOURNAL_STREAM") != nullptr; }

}  // namespace kavro
