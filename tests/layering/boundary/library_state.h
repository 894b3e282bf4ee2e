// Fixture of the layering check: stands for the library-wide state.
#pragma once
