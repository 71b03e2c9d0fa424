// upctl: the operator's companion of update. It tells before a write what
// `update -u` would do (check), shows the board's boot state (status), and
// reads the install journal (journal); each also as JSON for fleet agents.
#ifndef CTL_UPCTL_H_
#define CTL_UPCTL_H_

// The program; exit status 0 or 1 as each command describes, 2 for a usage
// error. `install_platform` installs the process's platform (0, or non-zero
// after a message): it is called once the command line has been read, so
// that help, version and usage errors need no board.
int upctl_main(int argc, char** argv, int (*install_platform)());

#endif  // CTL_UPCTL_H_
