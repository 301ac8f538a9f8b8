"""Stands for the output transformer chain in stream parser tests: records what is emitted."""


class Streamer:
    def __init__(self):
        self.events, self.marks = [], 0

    def mark_first_chunk(self):
        self.marks += 1

    async def emit(self, event):
        self.events.append(event)
