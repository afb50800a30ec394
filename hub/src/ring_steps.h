#pragma once
// Test builds (LOOMCAN_RING_STEPS): a point between two stores of a ring or bell operation
// where a test may have the process killed, as a holder killed at that instruction would
// leave the hub. Nothing in other builds.
#ifdef LOOMCAN_RING_STEPS
void loomcanRingStep();
#define RING_STEP() loomcanRingStep()
#else
#define RING_STEP() ((void)0)
#endif
