// Start-up timing marks for whole-process measurements (scripts/bench). With PARLANE_TIMING
// set, each named moment prints "parlane-timing <name> <CLOCK_MONOTONIC ns>" to stderr, once;
// without it every call is one load and a branch.
#pragma once

class QWidget;

bool pl_timing_on();
void pl_timing_mark(const char *name);
void pl_timing_arm(const char *name);   // marked when the next paint of a host has ended
void pl_timing_painted();               // hosts: a paint ended ("first_paint", armed names)
void pl_timing_watch(QWidget *window);  // after show(): "mapped" at its first exposure
