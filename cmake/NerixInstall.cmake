install(CODE "message(STATUS \"install rules come with the packaging\")")
