// Fixture of the layering check: a header that keeps to its layer.
#pragma once
