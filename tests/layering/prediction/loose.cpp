// Fixture of the layering check: a file of prediction/ in none of its rooms.
