// upctl: the operator's companion of update. It tells before a write what
// `update -u` would do (check), shows the board's boot state (status), and
// reads the install journal (journal); each also as JSON for fleet agents.
#ifndef CTL_UPCTL_H_
#define CTL_UPCTL_H_

// The program; exit status 0 or 1 as each command describes, 2 for a usage
// error.
int upctl_main(int argc, char** argv);

#endif  // CTL_UPCTL_H_
