// Precompiled header shared by every test executable.
#pragma once
#include "tarv_pch.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
