#pragma once

// The scene toolkit's public interface.
#include "Scene/Bounds.h"
#include "Scene/HeightEncoding.h"
#include "Scene/Preview.h"
#include "Scene/SceneIO.h"
#include "Scene/TileInspection.h"
