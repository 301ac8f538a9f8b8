"""Local fake servers used by the tests."""
