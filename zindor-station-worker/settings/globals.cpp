#include "settings/globals.hpp"

namespace zsw {

Globals& G() {
  static Globals* g = new Globals();  // never destroyed: tasks may read it during exit
  return *g;
}

}  // namespace zsw
