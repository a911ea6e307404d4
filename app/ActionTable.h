#pragma once

namespace gantrel {

// Fills the dispatcher's action table with every task class of the agent.
void registerTaskClasses();

}  // namespace gantrel
