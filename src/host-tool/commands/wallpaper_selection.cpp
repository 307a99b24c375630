#include "host-tool/commands/wallpaper_selection.hpp"
