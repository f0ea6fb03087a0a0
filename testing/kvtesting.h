#pragma once
// Fixtures shared by all tests.
