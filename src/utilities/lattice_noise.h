// @brief Lattice noise on one 256-entry permutation: gradient noise, spline-interpolated value noise,
// value and sparse convolution noise with a Catmull-Rom filter, and a contrast that turns noise into
// a soft or hard threshold. 32-bit arithmetic. The tables are process-wide and built lazily by the
// first caller; several threads need them built first and one gradient mode.
#pragma once

#include "host/types.h"
#include "host/vector_math.h"

float CatmullRomFilter(float d2);
float CatmullRomSpline(float x, int knotCount, const float* knots);
// c = 0 or 1: v unchanged; above 0.5 a linear ramp, up to 0.5 a smooth step between c and 1 - c.
float NoiseContrast(float v, float c);
// The lattice cell of a coordinate (its floor) and the fraction inside it.
void NoiseCell(float v, int& cell, float& fraction);

float GradientNoise(float x, float y, float z, float scale, int mode, float contrast);
float GradientLattice(int ix, int iy, int iz, float rx, float ry, float rz);
void InitGradientTable(float seedScale, int mode);
float BlendedNoise(float x, float y, float z, float scale, int mode, float contrast);
float SparseConvolutionNoise(float x, float y, float z, float contrast);
void InitImpulseTable(int seed);
float ValueConvolutionNoise(float x, float y, float z, float contrast);
float ValueLattice(int ix, int iy, int iz);
void InitValueTable(int seed);
float SplineValueNoise(float x, float y, float z, float contrast);
float SplineValueLattice(int ix, int iy, int iz);
void InitSplineValueTable(int seed);

float NoiseAt(const Vector& p, float contrast, float scale, int mode, Bool blended);
float SparseConvolutionNoiseAt(const Vector& p, Bool absolute, float contrast);
float ValueNoiseAt(const Vector& p, Bool absolute, float contrast, Bool spline);

// How many times the gradient table has been built, for callers that must know it was kept.
int GradientTableBuilds();
