"""A scripted stand-in for the appliance's web server, for the agent's tests."""
