// zarvik-sim's heap for C++ objects (see heap.cpp).
#pragma once

namespace zsim {

// In a power-up's child, before power-on: allocations from here on take
// pages the parent never touched.
void heap_enter_child();

}  // namespace zsim
