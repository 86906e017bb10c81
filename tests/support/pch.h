// Precompiled header shared by every test executable.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarv_pch.h"
