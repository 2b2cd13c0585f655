// Hazard pointers: safe memory reclamation for lock-free structures.
//   auto h = zelko::make_hazard_pointer();
//   Node* n = h.protect(head_);     // n is not freed while h protects it
//   removed->retire();              // freed once unprotected
#pragma once

#include <zelko/synchronization/HazptrDomain.h>
#include <zelko/synchronization/HazptrHolder.h>
#include <zelko/synchronization/HazptrObj.h>
#include <zelko/synchronization/HazptrObjLinked.h>
#include <zelko/synchronization/HazptrThrLocal.h>
