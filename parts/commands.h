// The information displays, the bank switch and the setting operations that
// the command line runs as immediate options.
#ifndef PARTS_COMMANDS_H_
#define PARTS_COMMANDS_H_

#include <stdint.h>

// The tool's version, shown with the help and by -v.
constexpr const char* kToolVersion = "0.1.0.1";
// The version that heads the --show display.
constexpr const char* kShowVersion = "1.0.1";

void show_version_info();
int show_uboot_info();
void show_part_info();
int switch_system(unsigned long bank);
int switch_boot_bank(unsigned bank);

// Setting operations: 0 stored (or accepted), negative on failure.
int set_sn(const char* text);
int set_bootargs(const char* text);
int set_bootcmd(const char* text);
int set_bootdelay(uint8_t value);
int set_bootfile(const char* text);
int set_serverip(const char* text);
int set_ethaddr(const char* text);
int set_ipaddr(const char* text);
int set_netmask(const char* text);
int set_gateway(const char* text);
int set_wifimac(const char* text);
int set_wifiip(const char* text);
int set_wifinm(const char* text);
int set_wifigw(const char* text);
int set_auto_boot(uint8_t value);
int set_auto_dl(uint8_t value);
int set_pri_addr(uint32_t value);

#endif  // PARTS_COMMANDS_H_
