// The provisioning engine; its parts land in the files beside this one.
