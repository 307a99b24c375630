#include "host-tool/commands/answers.hpp"
