#pragma once
// Tells a supervising systemd how the service is doing (readiness, reloads, stopping, the
// watchdog's heartbeat). Without a supervisor listening, every call does nothing.
#include <string>

namespace kavro {

void NotifyReady(const std::string& status);
void NotifyReloading();
void NotifyStopping();
// The heartbeat interval the supervisor asks for, in milliseconds; 0 when it asks for none.
int WatchdogIntervalMs();
void NotifyWatchdog();
// True when stderr is connected to the journal, which reads "<N>" level prefixes.
bool StderrIsJournal();

}  // namespace kavro
