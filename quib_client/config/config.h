// The settings loader: fills app_config from an INI file or the UCI store.
#pragma once

#include "config/settings.h"

// An interface name the client accepts for device.ifname: "" (none given),
// or 1 to 15 letters, digits, '-', '_' and '.', other than "." and "..",
// which the kernel refuses.
bool config_ifname_valid(const char *name);

// Resets app_config to its defaults and reads every key from the INI file at
// name (is_uci false) or from the UCI configuration name (is_uci true; name must
// also be a readable file). 0 on success, else the failing reader's code.
// device.event_script is read first of all, so that it is set whenever a
// later key fails; the other optional keys keep their defaults when left out.
int parse_app_config(const char *name, bool is_uci);
