// Where the bank digit of the boot texts stands: the kernel selector in
// bootcmd (the digit of the partition word "ker1"/"ker2") and the root
// selector in bootargs (the digit of the "ubi.mtd=fs1"/"ubi.mtd=fs2"
// parameter). Every reader and every editor of the boot texts finds the
// digit here.
#ifndef COMMON_BANK_DIGIT_H_
#define COMMON_BANK_DIGIT_H_

// The kernel selector of `bootcmd`: the character right after the first
// "ker", unless that "ker" does not start a word "ker1"/"ker2" and such a
// word follows, in which case the character after that word's "ker". A word
// is bounded by the start, the end, a blank, ';' or a quote. The result may
// be the terminator (a "ker" at the end). nullptr when there is no "ker".
const char* kernel_bank_digit(const char* bootcmd);
// The root selector of `bootargs`: the character right after the first
// "=fs", unless that "=fs" is not the "ubi.mtd=" parameter and a parameter
// "ubi.mtd=fs1"/"ubi.mtd=fs2" follows, in which case that parameter's
// digit. nullptr when there is no "=fs".
const char* root_bank_digit(const char* bootargs);

inline char* kernel_bank_digit(char* bootcmd) {
  return const_cast<char*>(kernel_bank_digit(static_cast<const char*>(bootcmd)));
}
inline char* root_bank_digit(char* bootargs) {
  return const_cast<char*>(root_bank_digit(static_cast<const char*>(bootargs)));
}

// The bank the selectors name: 1 or 2, 0 for any other digit, for no
// selector or no text.
int kernel_bank_of(const char* bootcmd);
int root_bank_of(const char* bootargs);

#endif  // COMMON_BANK_DIGIT_H_
