#!/usr/bin/python3
"""Drives a simulated game through the telemetry map while the tracker runs: the plug-in's
start-up values and Steam ticket, a job start, a drive with speed, fuel and odometer, a toll,
the delivery, and finally the game closing. Writes the map with the ferrowyn-map tool.

    simulate_drive.py --map-tool PATH --name MAP_NAME [--seconds N]
"""

import argparse
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--map-tool", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--seconds", type=float, default=24.0)
    args = parser.parse_args()

    def map_(*commands):
        subprocess.run([args.map_tool, "--name", args.name, *commands], check=True)

    def say(text):
        print(f"[drive] {text}", flush=True)

    # The game is running with a truck loaded; the plug-in places the Steam ticket.
    map_("zero",
         "set", "game.sdkActive=true", "set", "game.game=1", "set", "game.version=1.49",
         "set", "game.scale=19", "set", "steam.id=76561198000000001",
         "set", "steam.name=Demo Driver",
         "set", "truck.make.id=scania", "set", "truck.make.name=Scania",
         "set", "truck.model.id=r", "set", "truck.model.name=R",
         "set", "truck.fuel.value=600", "set", "truck.fuel.capacity=800",
         "set", "truck.adBlue.value=60", "set", "truck.odometer=120000",
         "set", "truck.licensePlate.value=FW 1234",
         "set", "truck.position.X=1000", "set", "truck.position.Z=-500",
         "ticket", "14000000demo0ticket0for0the0fake0service")
    say("game started, truck loaded, Steam ticket placed")
    time.sleep(3)

    # A job starts.
    map_("set", "job.cargo.id=cement", "set", "job.cargo.name=Cement",
         "set", "job.cargo.mass=21000",
         "set", "job.source.city.id=berlin", "set", "job.source.city.name=Berlin",
         "set", "job.source.company.id=bau", "set", "job.source.company.name=Bau AG",
         "set", "job.destination.city.id=praha", "set", "job.destination.city.name=Praha",
         "set", "job.destination.company.id=stav", "set", "job.destination.company.name=Stav",
         "set", "job.plannedDistance=350", "set", "job.income=12000",
         "set", "job.expectedDeliveryTimestamp=5000", "set", "job.market=cargo_market",
         "set", "navigation.speedLimit=25", "set", "navigation.time=3600",
         "flag", "job.started")
    say("job started: Cement from Berlin to Praha")
    time.sleep(1.5)

    # The drive: the truck moves along X, burning fuel; a toll on the way.
    start = time.time()
    x, fuel, odometer, step = 1000.0, 600.0, 120000.0, 0
    while time.time() - start < args.seconds:
        step += 1
        x += 11.0
        fuel -= 0.4
        odometer += 0.011
        commands = ["set", f"truck.position.X={x:.3f}", "set", "truck.speed=22.5",
                    "set", f"truck.fuel.value={fuel:.3f}", "set", f"truck.odometer={odometer:.3f}",
                    "set", "navigation.time=3000"]
        if step == 12:
            commands += ["set", "events.tollgate.amount=120", "flag", "tollgate"]
            say("tollgate paid")
        map_(*commands)
        time.sleep(0.5)

    # Delivery.
    map_("set", "truck.speed=0", "set", "events.job.delivered.distance=348.5",
         "set", "events.job.delivered.revenue=12000", "set", "events.job.delivered.earnedXP=420",
         "set", "events.job.delivered.deliveredTimestamp=4900",
         "set", "events.job.delivered.cargoDamage=0.01", "flag", "job.delivered")
    say("job delivered")
    time.sleep(3)

    # The game closes.
    map_("set", "game.sdkActive=false")
    say("game closed")


if __name__ == "__main__":
    sys.exit(main())
