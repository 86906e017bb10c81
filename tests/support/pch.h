// Precompiled header shared by every test executable.
#pragma once
#include "pch.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
