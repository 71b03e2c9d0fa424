// The setting operations of the command line: one environment variable each,
// stored unchanged.
#include <stdio.h>

#include "env/env.h"
#include "parts/commands.h"

namespace {

int store(const char* variable, const char* text) {
  if (text == nullptr) return -1;
  return env_set(variable, text);
}

}  // namespace

int set_sn(const char* text) { return store("sn", text); }
int set_bootargs(const char* text) { return store("bootargs", text); }
int set_bootcmd(const char* text) { return store("bootcmd", text); }
int set_bootfile(const char* text) { return store("bootfile", text); }
int set_serverip(const char* text) { return store("serverip", text); }
int set_ethaddr(const char* text) { return store("ethaddr", text); }
int set_ipaddr(const char* text) { return store("ipaddr", text); }
int set_netmask(const char* text) { return store("netmask", text); }
int set_gateway(const char* text) { return store("gateway", text); }
int set_wifimac(const char* text) { return store("wifimac", text); }
int set_wifiip(const char* text) { return store("wifiip", text); }
int set_wifinm(const char* text) { return store("wifinm", text); }
int set_wifigw(const char* text) { return store("wifigw", text); }

int set_bootdelay(uint8_t value) {
  char text[4];
  snprintf(text, sizeof(text), "%d", static_cast<int>(value));
  return env_set("bootdelay", text);
}

// Accepted for the boot loader's options that this board does not use:
// nothing is stored.
int set_auto_boot(uint8_t /*value*/) { return 0; }
int set_auto_dl(uint8_t /*value*/) { return 0; }
int set_pri_addr(uint32_t /*value*/) { return 0; }
