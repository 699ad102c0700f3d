// Fast sine, cosine, arcsine and arccosine by nearest-entry lookup in process-wide tables that the
// plug-in builds at start and frees at end. Between those the functions are safe on any thread.
// A non-finite argument, or a call while the tables are absent, answers NaN.
#pragma once

namespace QUARN_GLOBAL {

constexpr int kTrigTableSize = 4097;  // 4096 intervals, both ends

// False when the tables cannot be had (then the fast functions answer NaN).
bool BuildTrigTables();
void FreeTrigTables();

// The tables themselves, none outside the plug-in's life.
const double* SineTable();
const double* ArcsineTable();

double FastSin(double x);
double FastCos(double x);
double FastAsin(double x);
double FastAcos(double x);

}  // namespace QUARN_GLOBAL
