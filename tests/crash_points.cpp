// Linked only into murvel_crash_test, the binary the crash-safety tests run:
// it arms the crash points that MURVEL_TEST_CRASH_AFTER names.
extern "C" bool murvel_crash_points_armed() { return true; }
