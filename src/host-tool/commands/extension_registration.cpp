#include "host-tool/commands/extension_registration.hpp"
