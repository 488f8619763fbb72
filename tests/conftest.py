pytest_plugins = ["standins.arango.fixture"]
