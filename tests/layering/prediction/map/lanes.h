// Fixture of the layering check: a header of the map's room that keeps to its room.
#pragma once
