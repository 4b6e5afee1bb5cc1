// The local API service; its parts land in the files beside this one.
