/*
 * Closing and destroying a Source each print the same line.
 */
#include "korva/lidar/source.h"

#include <cstdio>

namespace korva::lidar {

Source::~Source() { std::printf("Source::Close()\n"); }

void Source::Close() { std::printf("Source::Close()\n"); }

}  // namespace korva::lidar
