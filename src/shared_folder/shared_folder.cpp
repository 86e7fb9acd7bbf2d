#include "shared_folder/shared_folder.hpp"
