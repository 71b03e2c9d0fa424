// What the next record store of the run also does to the marker of the
// upgrade in progress. Private to upgrade/.
#ifndef UPGRADE_MARKER_STEP_H_
#define UPGRADE_MARKER_STEP_H_

struct MarkerStep {
  bool active;    // the record store also writes the marker
  char text[64];  // its new list; empty: the marker is deleted
};
MarkerStep& marker_step();

#endif  // UPGRADE_MARKER_STEP_H_
