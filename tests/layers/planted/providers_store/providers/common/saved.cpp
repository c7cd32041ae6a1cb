// ...in both directions.
#include "store/task_state.hpp"
