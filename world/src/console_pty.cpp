#include "world/console_pty.h"

#include "world/world.h"

namespace world {

void ConsolePty::attach(World& w) { m_pty.attach(w.board(), 0); }

}  // namespace world
