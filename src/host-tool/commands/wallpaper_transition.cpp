#include "host-tool/commands/wallpaper_transition.hpp"
